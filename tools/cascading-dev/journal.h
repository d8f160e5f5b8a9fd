// What the dev backend was asked: per method the number of calls, the last
// request and the `lang` and `traceparent` metadata it carried, and how many calls the caller
// cancelled while they were held back. End-to-end tests read it to see
// what the service sent, or that it sent nothing.
//
// All methods may be called from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qel::cascading_dev {

class CallJournal {
 public:
  struct Entry {
    int64_t count = 0;
    // The request in the protobuf JSON form, field names as in the schema.
    std::string last_request_json;
    std::string last_lang;
    // The W3C trace context the call came with; empty when none.
    std::string last_traceparent;
    int64_t cancelled = 0;
  };

  void Record(const std::string& method, const google::protobuf::Message& request,
              const std::string& lang, const std::string& traceparent = {});
  // A held call of `method` that its caller cancelled.
  void RecordCancelled(const std::string& method);
  void Clear();
  std::map<std::string, Entry> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qel::cascading_dev
