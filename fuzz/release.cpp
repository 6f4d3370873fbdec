// The signed release documents: the signature check of a document and its ".sig", and the
// decoding of both documents.
#include <cstdint>

#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "fuzz/support.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  // The signature text first, up to the first line feed, then the document.
  const std::size_t nl = in.find('\n');
  const std::string_view sig = nl == std::string_view::npos ? in : in.substr(0, nl + 1);
  const std::string_view doc =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)feed::Verify(doc, sig, feed::PublicKeys());

  feed::ExtRelease ext;
  (void)feed::decode(in, ext);
  feed::UpdaterRelease upd;
  (void)feed::decode(in, upd);
  return 0;
}
