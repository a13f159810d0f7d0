# Guest programs: every tests/guest/*.S is a stand-alone program and every
# tests/guest/*.c is linked with the start-up code; each becomes a raw binary
# linked at address 0 in ${KESTRUM_GUEST_DIR}. The test suite and the fuzzing
# build both include this.
find_program(ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
set(KESTRUM_GUEST_DIR ${CMAKE_BINARY_DIR}/guest)
set(GUEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/guest/support)
set(GUEST_FLAGS -march=armv5te -mfpu=vfpv2 -mfloat-abi=softfp -marm -O2
    -ffreestanding -nostdlib -fno-builtin -Wl,--build-id=none -T ${GUEST_SUPPORT}/guest.ld)
file(GLOB GUEST_ASM CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/guest/*.S)
file(GLOB GUEST_C CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/guest/*.c)
file(GLOB GUEST_INCLUDES CONFIGURE_DEPENDS ${GUEST_SUPPORT}/*.inc ${CMAKE_SOURCE_DIR}/tests/guest/*.h)
set(GUEST_BINS)
foreach(src IN LISTS GUEST_ASM GUEST_C)
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(ext ${src} EXT)
  set(elf ${KESTRUM_GUEST_DIR}/${name}.elf)
  set(bin ${KESTRUM_GUEST_DIR}/${name}.bin)
  if(ext STREQUAL ".c")
    set(inputs ${GUEST_SUPPORT}/crt0.S ${src})
  else()
    set(inputs ${src})
  endif()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUM_GUEST_DIR}
    COMMAND ${ARM_GCC} ${GUEST_FLAGS} -I ${CMAKE_SOURCE_DIR}/tests/guest -o ${elf} ${inputs} -lgcc
    COMMAND ${ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${inputs} ${GUEST_SUPPORT}/guest.ld ${GUEST_INCLUDES}
    COMMENT "Guest program ${name}")
  list(APPEND GUEST_BINS ${bin})
endforeach()
add_custom_target(guest_programs ALL DEPENDS ${GUEST_BINS})
