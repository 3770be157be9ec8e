# Cross build for AArch64 Linux on a Debian host with the arm64 libraries installed through
# multiarch (tools/build-arm64 prepares the machine). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VQ_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${VQ_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VQ_TRIPLET}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Libraries and headers of the target come from the multiarch folders; programs (moc, rcc)
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VQ_TRIPLET} /usr/lib/${VQ_TRIPLET} ${VQ_EXTRA_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${VQ_TRIPLET})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VQ_TRIPLET}/pkgconfig:/usr/share/pkgconfig:$ENV{VQ_EXTRA_PKGCONFIG}")
set(ENV{PKG_CONFIG_PATH} "")
