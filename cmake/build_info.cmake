# Writes the build-info header of the nevrik program; run at every build,
# it rewrites the header only when a value changed.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -DTOOLCHAIN=... -DPLATFORM=... -P build_info.cmake
set(COMMIT "")
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse HEAD
      OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(COMMIT "")
    endif()
  endif()
endif()
file(WRITE "${OUTPUT}.new"
"// Made by cmake/build_info.cmake at build time; not to be edited.
#ifndef NEVRIK_CMD_NEVRIK_BUILD_INFO_H_
#define NEVRIK_CMD_NEVRIK_BUILD_INFO_H_
namespace nevrik::cmd::build {
// The commit the build was made from, \"\" outside a checkout.
inline constexpr const char* kCommit = \"${COMMIT}\";
inline constexpr const char* kToolchain = \"${TOOLCHAIN}\";
inline constexpr const char* kPlatform = \"${PLATFORM}\";
}  // namespace nevrik::cmd::build
#endif  // NEVRIK_CMD_NEVRIK_BUILD_INFO_H_
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
