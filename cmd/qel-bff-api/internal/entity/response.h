// The envelope of every answer: the API code, its English text and its text
// in the caller's language, and for route answers the result record under
// `data`. ParseError and ParseLocale fill the texts from an error value.
//
// Built per request and never shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/record/record.h"

namespace qel::app::entity {

struct CommonResponse {
  static constexpr std::string_view kDescription =
      "The envelope of an answer: the API code and its texts.";

  std::int64_t code = 0;
  std::string message;
  std::string friendly_message;

  // Code and English text of `err`: 0 when absent, the first API code in its
  // chain, else 200009; the error's own text never reaches the caller.
  CommonResponse& ParseError(const errors::Error& err);
  // The text of the code in the language the context carries, or in the
  // default language when it carries none.
  CommonResponse& ParseLocale(const Context& ctx);

  static constexpr auto Fields() {
    return std::tuple{
        record::Member(&CommonResponse::code, "Code")
            .Json("code")
            .Doc("The API code: 0 on success, else the failure's code."),
        record::Member(&CommonResponse::message, "Message")
            .Json("message")
            .Doc("The code's text in English."),
        record::Member(&CommonResponse::friendly_message, "FriendlyMessage")
            .Json("friendly_message")
            .Doc("The code's text in the language asked for by Accept-Language (the service's "
                 "default language when none matches)."),
    };
  }
};

// A route answer: the envelope's fields at the top level, then `data`, which
// points at the logic's record (null when there is none) without copying it.
template <class T>
struct DataResponse {
  static constexpr std::string_view kDescription =
      "The envelope of an answer: the API code, its texts and the operation's answer under data.";

  CommonResponse common;
  const T* data = nullptr;

  DataResponse& ParseError(const errors::Error& err) {
    common.ParseError(err);
    return *this;
  }
  DataResponse& ParseLocale(const Context& ctx) {
    common.ParseLocale(ctx);
    return *this;
  }
  DataResponse& SetData(const T* d) {
    data = d;
    return *this;
  }

  static constexpr auto Fields() {
    return std::tuple{
        record::Embed(&DataResponse::common, "CommonResponse"),
        record::Member(&DataResponse::data, "Data")
            .Json("data")
            .Doc("The operation's answer; null when the request failed before there was one.")};
  }
};

}  // namespace qel::app::entity
