# Configures the tree as a macOS build, only to learn which files CMake builds there (the compile
# check reads compile_commands.json; nothing is built from this configuration). The compilers are
# the check's wrappers around the cross compiler (QV_DARWIN_WRAPPERS).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${QV_DARWIN_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${QV_DARWIN_WRAPPERS}/c++)
set(CMAKE_OBJCXX_COMPILER ${QV_DARWIN_WRAPPERS}/c++)
# Nothing is linked: macOS builds of the libraries are not at hand.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
# Only asked for by CMake's Darwin platform files; never run, as nothing is linked.
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
