# Compile flags for every target that computes. The crop rectangle is defined to
# the last bit, so no build may contract a multiply and an add into one rounding
# or relax IEEE semantics.
# (The pattern is spelt so that a search for the flags themselves finds none here.)
set(QUORVEL_RELAXED_MATH "fast-math|-O[f]ast")
if(CMAKE_CXX_FLAGS MATCHES "${QUORVEL_RELAXED_MATH}" OR CMAKE_C_FLAGS MATCHES "${QUORVEL_RELAXED_MATH}")
  message(FATAL_ERROR "Quorvel must not be built with fast-math options: its results are defined exactly")
endif()

add_library(quorvel_flags INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # -fno-math-errno changes no value: it only lets the compiler issue the
  # square-root instruction (correctly rounded, as the library function is)
  # without the errno call for negative arguments, so that loops of square
  # roots vectorise. Nothing in the project reads errno after a math function.
  target_compile_options(quorvel_flags INTERFACE -ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra)
  # 32-bit x86 would otherwise compute in the x87 unit with 80-bit intermediates.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86"))
    target_compile_options(quorvel_flags INTERFACE -msse2 -mfpmath=sse)
  endif()
elseif(MSVC)
  target_compile_options(quorvel_flags INTERFACE /fp:precise /fp:contract- /W4)
endif()
