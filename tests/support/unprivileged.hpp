// Permission refusals for tests that may run as root (CI does): root is never refused by
// file permissions, so the check runs in a forked child that first becomes the user
// "nobody". Folders made by TempDir are 0755 so that user can reach them.
#pragma once

#include <functional>
#include <string>

namespace morvika::testing {

// Runs body in a forked child, as uid/gid 65534 when the test runs as root, and returns the
// text body returned ("<child failed>" when the child died). Keep body free of gtest
// assertions: return what the parent should check.
std::string as_unprivileged(const std::function<std::string()>& body);

}  // namespace morvika::testing
