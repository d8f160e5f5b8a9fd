/*
 * Keeps call figures per method in one map under one mutex: Record and RecordCancelled create a
 * method's entry on first use, and Snapshot hands out a copy that the reader can walk without the
 * lock.
 */
#include "tools/cascading-dev/journal.h"

#include <google/protobuf/util/json_util.h>

namespace qel::cascading_dev {

void CallJournal::Record(const std::string& method, const google::protobuf::Message& request,
                         const std::string& lang, const std::string& traceparent) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(request, &json, options).ok()) json = "{}";
  // The JSON is printed before the lock is taken, so a large request does not hold up other
  // callers.
  std::lock_guard lock(mu_);
  Entry& e = entries_[method];
  ++e.count;
  e.last_request_json = std::move(json);
  e.last_lang = lang;
  e.last_traceparent = traceparent;
}

void CallJournal::RecordCancelled(const std::string& method) {
  std::lock_guard lock(mu_);
  ++entries_[method].cancelled;
}

void CallJournal::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::map<std::string, CallJournal::Entry> CallJournal::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace qel::cascading_dev
