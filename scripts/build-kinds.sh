# Sourced by run-tests.sh and run-fuzz.sh: the build directory of each kind of
# build and its configuration, kept in one place because the address build is
# shared. The AddressSanitizer + UndefinedBehaviorSanitizer tests and the
# libFuzzer targets use one clang build with libFuzzer's coverage in every
# library, so that the libraries and the stand-ins are compiled once for both.

# configure_kind KIND: configures the build directory of KIND (normal, address
# or thread) and sets build_dir to it.
configure_kind() {
  local options=()
  case $1 in
    normal)  build_dir=build ;;
    address) build_dir=build-asan
             options=(-DCMAKE_CXX_COMPILER=clang++ -DQX_FUZZ=ON -DQX_SANITIZE=address) ;;
    thread)  build_dir=build-tsan; options=(-DQX_SANITIZE=thread) ;;
    *) echo "unknown build kind: $1" >&2; return 2 ;;
  esac
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
}
