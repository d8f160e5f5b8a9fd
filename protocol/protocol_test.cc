// Wire-level checks of the backend schema: field numbers that differ from the
// obvious choice, open enums and the exact method names.
#include <gtest/gtest.h>

#include "api/tovra/common/errors.pb.h"
#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "api/tovra/svc/cascading/cascading.pb.h"

namespace cascading = tovra::qel::cascading;

namespace {

// Encodes `m` and returns the first tag byte.
template <class M>
int FirstTag(const M& m) {
  // A protobuf tag is (field number << 3) | wire type and takes one byte for numbers up to 15, so
  // this byte names the first encoded field. The cast keeps a byte above 127 from turning
  // negative, and -1 for an empty encoding equals no byte value.
  std::string wire = m.SerializeAsString();
  return wire.empty() ? -1 : static_cast<unsigned char>(wire[0]);
}

TEST(ProtocolTest, FieldNumbersThatSkipValues) {
  cascading::QueryNodesRequest req;
  req.mutable_filter_option()->add_parent_id_filters("p");
  // Wire type 2 is length-delimited: field 2 gives the byte 18, and field 3 below gives 26.
  EXPECT_EQ(FirstTag(req), (2 << 3) | 2);
  EXPECT_EQ(FirstTag(req.filter_option()), (3 << 3) | 2);

  cascading::QueryNodesResponse resp;
  resp.add_nodes()->set_id("n");
  EXPECT_EQ(FirstTag(resp), (3 << 3) | 2);

  // Nodes under number 1 are not this message's nodes.
  cascading::GetNodeTreeResponse tree;
  tree.add_nodes()->set_id("n");
  cascading::QueryNodesResponse misread;
  // A field whose number or wire type the message does not declare is kept as unknown and does not
  // fail the parse, so only the empty node list shows the mismatch.
  ASSERT_TRUE(misread.ParseFromString(tree.SerializeAsString()));
  EXPECT_EQ(misread.nodes_size(), 0);

  cascading::QueryContractsResponse contracts;
  contracts.set_total(1);
  EXPECT_EQ(FirstTag(contracts), (1 << 3) | 0);
}

TEST(ProtocolTest, EmptyRequestsEncodeEmpty) {
  EXPECT_TRUE(cascading::GetNodeTreeRequest().SerializeAsString().empty());
  EXPECT_TRUE(cascading::RemoveNodeRequest().SerializeAsString().empty());
  cascading::InvokeRequest invoke;
  // Touching the submessage makes it present, though empty: tag 0x0a for field 1, then length 0.
  // The explicit size 2 keeps the expected string from ending at its NUL byte.
  invoke.mutable_request();
  EXPECT_EQ(invoke.SerializeAsString(), std::string("\x0a\x00", 2));
}

TEST(ProtocolTest, EnumsAreOpen) {
  qel::common::ErrorMessage msg;
  msg.set_sub_code(99);
  cascading::NodeContract contract;
  contract.set_contract_status(static_cast<cascading::ContractStatus>(12));
  cascading::NodeContract back;
  ASSERT_TRUE(back.ParseFromString(contract.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.contract_status()), 12);
  EXPECT_EQ(cascading::ErrorCode_Name(cascading::NodeNotExists), "NodeNotExists");
  EXPECT_EQ(cascading::ErrorCode_Name(static_cast<cascading::ErrorCode>(99)), "");
}

TEST(ProtocolTest, NestedErrorMessages) {
  qel::common::ErrorMessage inner;
  inner.set_message("depth 0");
  // Each pass packs the previous error into the next one's Any, so depth 3 ends up outermost and
  // the loop below has to unwrap from 3 down to 1.
  for (int depth = 1; depth <= 3; ++depth) {
    qel::common::InvokeDependServiceErrorErrMessage payload;
    *payload.mutable_depend_service_error() = inner;
    qel::common::ErrorMessage outer;
    outer.set_message("depth " + std::to_string(depth));
    outer.mutable_error_message()->PackFrom(payload);
    inner = outer;
  }
  qel::common::ErrorMessage back;
  ASSERT_TRUE(back.ParseFromString(inner.SerializeAsString()));
  for (int depth = 3; depth >= 1; --depth) {
    EXPECT_EQ(back.message(), "depth " + std::to_string(depth));
    qel::common::InvokeDependServiceErrorErrMessage payload;
    ASSERT_TRUE(back.error_message().UnpackTo(&payload));
    back = payload.depend_service_error();
  }
  EXPECT_EQ(back.message(), "depth 0");
}

TEST(ProtocolTest, MethodNames) {
  const auto* service =
      cascading::PingRequest::descriptor()->file()->FindServiceByName("CascadingModule");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 35);
  EXPECT_EQ(service->method(0)->name(), "Ping");
  // The method name ends in Records while its request type ends in Record. gRPC builds the call
  // path from the method name, so the two spellings can not be swapped.
  EXPECT_EQ(service->method(34)->full_name(),
            "tovra.qel.cascading.CascadingModule.GetInvokeNodeServiceRecords");
  EXPECT_EQ(service->method(34)->input_type()->name(), "GetInvokeNodeServiceRecordRequest");
}

}  // namespace
