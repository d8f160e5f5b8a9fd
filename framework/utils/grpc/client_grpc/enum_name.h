// The text under which a protobuf enum value appears in log lines: the value's
// name from the schema, or its decimal number when the schema names none (the
// backend's enums are open, so unnamed numbers do arrive).
//
// Pure functions; safe from any thread.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace qel::client_grpc {

template <class E>
std::string EnumName(E value) {
  const int number = static_cast<int>(value);
  const google::protobuf::EnumValueDescriptor* named =
      google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number);
  return named ? named->name() : std::to_string(number);
}

}  // namespace qel::client_grpc
