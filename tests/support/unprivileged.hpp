// Work in a forked child, for tests: process-wide limits (setrlimit) that must not reach the
// test program, and permission refusals in tests that may run as root (CI does). Root is never
// refused by file permissions, so as_unprivileged's child first becomes the user "nobody";
// folders made by TempDir are 0755 so that user can reach them.
#pragma once

#include <functional>
#include <string>

namespace morvika::testing {

// Runs body in a forked child and returns the text body returned ("<child failed>" when the
// child died or never finished). Keep body free of gtest assertions: return what the parent
// should check.
//
// A child forked from a test program whose other threads (a test server's) held a lock of the
// sanitizer's allocator at that moment can block forever on its first allocation; such a
// child is killed after a time-out and the body run again in a fresh one, at most 3 times.
std::string in_child(const std::function<std::string()>& body);

// in_child, as uid/gid 65534 when the test runs as root.
std::string as_unprivileged(const std::function<std::string()>& body);

}  // namespace morvika::testing
