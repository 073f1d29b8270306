# Run by project() (as CMAKE_PROJECT_INCLUDE) when cross-compiling with
# mingw-w64-x86_64.cmake. The Windows-GNU platform file sets the library
# suffixes to ".dll.a;.a;.lib" when project() enables a language, which
# makes find_library() take libz.dll.a over libz.a and the program import
# zlib1.dll. A toolchain file runs too early to change that; this file
# runs after it. Only static libraries are looked for.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
