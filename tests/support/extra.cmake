# The loopback model hub serves over cpp-httplib (Debian ships it as a compiled library whose ABI follows these
# definitions, so its pkg-config flags must be used as they are).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(sonavex_test_support PRIVATE PkgConfig::CPPHTTPLIB)
