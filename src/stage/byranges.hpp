// The release staged from the files the folders hold already plus the zip entries they lack,
// fetched by range requests.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "feed/release.hpp"
#include "net/ranges.hpp"
#include "net/transfer.hpp"
#include "stage/stage.hpp"

namespace morvika::stage {

// What an update by ranges did, for the log line.
struct RangeStaged {
  std::string root;         // the staged extension root
  std::size_t files = 0;    // the release's files
  std::size_t fetched = 0;  // those fetched (the rest came from the folders or kept files)
  net::RangeCount wire;
};

// Stages the release under staging/"x" from its index: every file with the SHA-256 of one the
// folders hold (or one kept under kept from an earlier run) is copied, the others are fetched
// from the zip by ranges and kept under kept as they arrive, so a run cut short leaves them
// for the next. Fails as a network error when the server or connection does; any other
// failure says why the whole zip must serve: no usable index, an index that is not the
// zip's or whose files are not the signed tree, what is missing coming to more than half the
// zip's bytes, a server that will not answer ranges, bytes that are not the listed file.
// The index and the zip are fetched through transfer from the addresses resolve gives.
Result<RangeStaged> stageByRanges(std::stop_token stop, const net::Transfer& transfer,
                                  const feed::ExtRelease& release,
                                  const std::vector<std::string>& folders,
                                  const std::string& staging, const std::string& kept,
                                  const Resolve& resolve);

}  // namespace morvika::stage
