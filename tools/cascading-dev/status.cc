/*
 * Builds failure statuses from a sub code, a message and a language. Two switches derive the main
 * category and the gRPC code, the second falling back on the first, and WithRecord packs
 * everything into the status details. A refusal gets its gRPC code from the sub code, whereas an
 * injected failure keeps the code it was given.
 */
#include "tools/cascading-dev/status.h"

#include "framework/i18n/i18n.h"
#include "google/rpc/status.pb.h"

namespace qel::cascading_dev {
namespace {

namespace common = ::qel::common;

// Nests three layers: an optional payload inside the ErrorMessage record, the record inside a
// google.rpc.Status, and that message serialized as the details of the gRPC status. A client has
// to unpack them in the reverse order.
grpc::Status WithRecord(grpc::StatusCode code, int sub_code, const std::string& message,
                        const std::string& lang) {
  const auto sub = static_cast<pb::ErrorCode>(sub_code);
  common::ErrorMessage record;
  record.set_code(MainCodeOf(sub));
  record.set_sub_code(sub_code);
  record.set_message(message);
  record.set_localized_message(LocalizedMessage(sub, lang));
  // Only the two categories ObjectNotExists and BadRequest have a typed payload here. For the
  // others error_message stays unset, and readers must cope with that.
  if (record.code() == common::ObjectNotExists) {
    common::ObjectNotExistsErrMessage payload;
    // The object name is the name of the sub code itself, such as "ContractNotExists", and its
    // localized form is the whole localized sentence.
    payload.set_object_name(pb::ErrorCode_Name(sub));
    payload.set_localized_object_name(record.localized_message());
    record.mutable_error_message()->PackFrom(payload);
  } else if (record.code() == common::BadRequest) {
    common::BadRequestErrMessage payload;
    payload.set_reason_message(message);
    payload.set_localized_reason_message(record.localized_message());
    record.mutable_error_message()->PackFrom(payload);
  }
  // Code and message are repeated inside the details, so both copies must come from the same
  // arguments to stay consistent.
  google::rpc::Status status;
  status.set_code(static_cast<int>(code));
  status.set_message(message);
  status.add_details()->PackFrom(record);
  // The details are binary protobuf, which gRPC carries in a trailer of its own beside the code
  // and message.
  return grpc::Status(code, message, status.SerializeAsString());
}

}  // namespace

// Sub codes not listed fall to ServerInternal, including Succeed and numbers outside the enum. A
// new sub code therefore counts as an internal error until it gets a case here.
common::ErrorCode MainCodeOf(pb::ErrorCode sub_code) {
  switch (sub_code) {
    case pb::RequestParameterIncorrect:
    case pb::RequestParameterNodeIdIncorrect:
    case pb::RequestParameterContractIdIncorrect:
    case pb::RequestParameterPublicKeyRequired:
    case pb::RequestParameterPublicKeyIncorrect:
    case pb::RequestParameterTargetNodeMetaAddressIncorrect:
    case pb::RequestParameterTargetNodeMetaNameIncorrect:
    case pb::RequestParameterTargetNodeMetaPortIncorrect:
    case pb::RequestParameterTargetNodeMetaRealmIncorrect:
    case pb::UnboxingPBAnyFailed:
    case pb::ContractStateAbnormal:
    case pb::PublicKeyVerifyError:
    case pb::ContractOfTargetNodeAlreadyExist:
    case pb::ContractAlreadyExist:
    case pb::CanNotRemoveNode:
    case pb::NodeTreeLevelReachUpperLimit:
      // This group covers conflicts with existing state as well as malformed parameters.
      // GrpcCodeOf tells some of them apart again.
      return common::BadRequest;
    case pb::ServerInternalDatabaseOperatorFailed:
    case pb::ServerInternalDatabaseRowsAffectedError:
      return common::ExecuteDatabaseError;
    case pb::ConnectToTargetNodeUnreachable:
    case pb::TargetNodeServerInternalError:
    case pb::TargetNodeCommunicationError:
      return common::InvokeDependServiceError;
    case pb::ContractNotExists:
    case pb::NodeNotExists:
    case pb::TargetNodeServiceNotExists:
    case pb::TargetNodeServiceMethodNotExists:
    case pb::SecretNotExist:
    case pb::InvokeNodeServiceRecordNotExists:
    case pb::NodeRelationshipNotExist:
      return common::ObjectNotExists;
    case pb::TargetNodeAccessDenied:
    case pb::TargetNodeServiceAccessDenied:
    case pb::TargetNodeServiceMethodAccessDenied:
      return common::NoAccessPermission;
    case pb::TargetNodeInvokeTimeout:
      return common::Timeout;
    default:
      return common::ServerInternal;
  }
}

grpc::StatusCode GrpcCodeOf(pb::ErrorCode sub_code) {
  // These exceptions come first because their category alone would give a less exact code:
  // ContractStateAbnormal is a BadRequest and would become INVALID_ARGUMENT, and
  // ConnectToTargetNodeUnreachable would become INTERNAL.
  switch (sub_code) {
    case pb::ContractStateAbnormal:
    case pb::CanNotRemoveNode:
    case pb::NodeTreeLevelReachUpperLimit:
    case pb::ConnectToTargetNodeUnreachable:
      return grpc::StatusCode::FAILED_PRECONDITION;
    case pb::ContractOfTargetNodeAlreadyExist:
    case pb::ContractAlreadyExist:
      return grpc::StatusCode::ALREADY_EXISTS;
    default:
      break;
  }
  // The rest follow their category: ContractNotExists maps to ObjectNotExists and so to NOT_FOUND,
  // and TargetNodeInvokeTimeout maps to Timeout and so to DEADLINE_EXCEEDED.
  switch (MainCodeOf(sub_code)) {
    case common::BadRequest:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case common::ObjectNotExists:
      return grpc::StatusCode::NOT_FOUND;
    case common::NoAccessPermission:
      return grpc::StatusCode::PERMISSION_DENIED;
    case common::Timeout:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    default:
      // Database errors, failures of dependent services other than an unreachable node, and
      // internal errors all end here. Only the record in the details still tells them apart.
      return grpc::StatusCode::INTERNAL;
  }
}

std::string LocalizedMessage(pb::ErrorCode sub_code, const std::string& lang) {
  // The enum name doubles as the catalogue key, so renaming a sub code means renaming its
  // catalogue entry too. Succeed is sent to the generic text as well, because this text is only
  // used for failures.
  const std::string& key = pb::ErrorCode_Name(sub_code);
  // A sub code without a name has no catalogue entry; the user sees the generic text.
  return i18n::NewLocalizedText(key.empty() || sub_code == pb::Succeed ? "ServerInternalError"
                                                                       : key)
      .Render({lang});
}

grpc::Status RefusalStatus(const Refusal& refusal, const std::string& lang) {
  return WithRecord(GrpcCodeOf(refusal.code), refusal.code, refusal.message, lang);
}

grpc::Status InjectedStatus(grpc::StatusCode code, std::optional<int> sub_code,
                            const std::string& message, const std::string& lang) {
  // With a sub code the given gRPC code still wins: UNAVAILABLE with NodeNotExists stays
  // UNAVAILABLE, though a real refusal with that sub code would be NOT_FOUND. Without one, `lang`
  // has no effect.
  if (!sub_code) return grpc::Status(code, message);
  return WithRecord(code, *sub_code, message, lang);
}

}  // namespace qel::cascading_dev
