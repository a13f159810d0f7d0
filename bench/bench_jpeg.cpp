// JPEG decoder benchmark: one 640 x 480 4:2:0 frame encoded by cjpeg,
// decoded into Y, Cb and Cr planes by the movie player's decoder and by
// libjpeg-turbo's raw-data interface (no colour conversion either way), in
// the same run; prints the time per frame of both and their ratio.
//
//   bench_jpeg [quality ...]      (default 50 75 95)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/zdsp/jpeg_reference.h"
#include "zdsp/jpeg.h"

namespace {

constexpr int kW = 640, kH = 480;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best mean time per frame over several rounds, in milliseconds; the two
// decoders take turns so that both see the same load on the machine.
template <typename A, typename B>
void time_per_frame(A first, B second, double *t_first, double *t_second) {
    const int rounds = 15, frames = 20;
    *t_first = *t_second = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now_ms();
        for (int i = 0; i < frames; ++i)
            first();
        double t1 = now_ms();
        for (int i = 0; i < frames; ++i)
            second();
        double t2 = now_ms();
        *t_first = std::min(*t_first, (t1 - t0) / frames);
        *t_second = std::min(*t_second, (t2 - t1) / frames);
    }
}

bool bench_quality(int quality) {
    std::vector<u8> jpg = jref_cjpeg(jref_image(kW, kH, 1), kW, kH, "-quality " + std::to_string(quality), "/tmp");
    std::vector<u8> header, scan;
    if (jpg.empty() || !jref_split(jpg, &header, &scan)) {
        std::fprintf(stderr, "cjpeg failed for quality %d\n", quality);
        return false;
    }
    std::vector<u8> y(kW * kH), cb(kW * kH / 4), cr(kW * kH / 4);
    std::vector<u8> ry(kW * kH), rcb(kW * kH / 4), rcr(kW * kH / 4);
    s32 w = 0, h = 0;
    int rw = 0, rh = 0;
    JrefDecoder ref;
    jref_init(&ref);
    bool ok = true;
    auto ours = [&] {
        ok &= jpeg_decode_frame(header.data(), (u32)header.size(), scan.data(), (u32)scan.size(), y.data(), cb.data(),
                                cr.data(), &w, &h, kW, kH) == 0;
    };
    auto theirs = [&] {
        ok &= jref_decode_raw(&ref, jpg.data(), jpg.size(), ry.data(), rcb.data(), rcr.data(), &rw, &rh, kW, kH);
    };
    ours();
    theirs();
    int worst = 0;
    for (size_t i = 0; i < y.size(); ++i)
        worst = std::max(worst, std::abs(y[i] - ry[i]));
    for (size_t i = 0; i < cb.size(); ++i)
        worst = std::max({worst, std::abs(cb[i] - rcb[i]), std::abs(cr[i] - rcr[i])});
    double t_ours, t_ref;
    time_per_frame(ours, theirs, &t_ours, &t_ref);
    jref_free(&ref);
    if (!ok) {
        std::fprintf(stderr, "decode failed for quality %d\n", quality);
        return false;
    }
    std::printf("quality %3d, %6zu bytes: kestrum %.3f ms/frame, libjpeg-turbo %.3f ms/frame, "
                "ratio %.2f (largest sample difference %d)\n",
                quality, jpg.size(), t_ours, t_ref, t_ours / t_ref, worst);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> qualities;
    for (int i = 1; i < argc; ++i)
        qualities.push_back(std::atoi(argv[i]));
    if (qualities.empty())
        qualities = {50, 75, 95};
    std::printf("640 x 480 4:2:0 frame, decode into Y/Cb/Cr planes (ratio: kestrum / libjpeg-turbo)\n");
    bool ok = true;
    for (int q : qualities)
        ok &= bench_quality(q);
    return ok ? 0 : 1;
}
