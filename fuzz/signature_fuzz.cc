// The request signature headers: Signature-Input and Signature (structured
// field dictionaries) and the signature base built from what they cover.
// Any bytes must parse or be refused without a fault; a parsed dictionary's
// canonical form must parse again to the same form.
//
// Input: the Signature-Input value on the first line, the Signature value on
// the second; the remaining text is parsed as a dictionary of its own.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "framework/httpsig/signature.h"
#include "framework/httpsig/structured_fields.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace qel::httpsig;

class FixedMessage final : public Message {
 public:
  std::string_view Method() const override { return "POST"; }
  std::string_view Scheme() const override { return "http"; }
  std::string_view Authority() const override { return "Example.com:8080"; }
  std::string_view Target() const override { return "/v1/nodes/tree?x=1"; }
  std::optional<std::string> Field(std::string_view name) const override {
    if (name == "content-type") return std::string("application/json");
    return std::nullopt;
  }
};

std::string Canonical(const sf::Dictionary& dict) {
  std::string out;
  for (const auto& [key, member] : dict) {
    out += key;
    out += '=';
    if (const sf::Item* item = std::get_if<sf::Item>(&member)) {
      sf::AppendItem(out, *item);
    } else {
      sf::AppendInnerList(out, std::get<sf::InnerList>(member));
    }
    out += ", ";
  }
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

void RoundTrip(std::string_view text) {
  std::optional<sf::Dictionary> dict = sf::ParseDictionary(text);
  if (!dict) return;
  const std::string once = Canonical(*dict);
  std::optional<sf::Dictionary> again = sf::ParseDictionary(once);
  if (!again || Canonical(*again) != once) {
    fprintf(stderr, "canonical form does not parse back: %s\n", once.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = qel::fuzz::AsText(data, size);
  const std::string_view input = qel::fuzz::NextLine(in);
  const std::string_view signature = qel::fuzz::NextLine(in);
  RoundTrip(input);
  RoundTrip(signature);
  RoundTrip(in);
  qel::errors::Result<Signature> sig =
      SelectSignature(input, signature, [](std::string_view) { return true; });
  if (!sig.error) {
    qel::errors::Result<std::string> base = SignatureBase(FixedMessage(), sig.value.input);
    if (!base.error && base.value.find("\"@signature-params\": (") == std::string::npos) abort();
    (void)CheckCoverage(sig.value, true);
  }
  (void)ContentDigestSha256(in);
  return 0;
}
