// Whether this test binary is built with AddressSanitizer or ThreadSanitizer,
// for tests whose cost or whose expected fault report depends on it.
#ifndef QUORVEL_TESTS_SANITIZED_H
#define QUORVEL_TESTS_SANITIZED_H

namespace quorvel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace quorvel::test

#endif
