// Request records of the contract routes (connect-to-parent and trust
// contracts, the contract query and the /v2 contract views), the answer of
// GET /v1/contracts/:contract_id and the answers of the /v2 contract views.
//
// Plain values owned by one request; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/qel-bff-api/internal/types/types.h"

namespace qel::app::types {

// The optional carries the case where the backend answers no contract: it stays empty and the key
// is written as null. The code that builds the answer must not put a default NodeContract there
// instead, because its zero status and zero type are listed enum values and would read as a real
// contract.
struct GetContractResponse {
  static constexpr std::string_view kDescription = "One contract.";

  std::optional<NodeContract> contract;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetContractResponse::contract, "Contract")
                          .Json("contract")
                          .Doc("The contract; null when the backend answered none.")};
  }
};

// An answer without fields, written {}.
template <class Tag>
struct EmptyResponse {
  static constexpr std::string_view kDescription = "No answer but success: data is {}.";

  // An empty tuple lists no members, so the record is written as {} and not as null. Tag is not
  // used in the body; it only makes each alias below a type of its own, so code can select by
  // response type. A tag such as ConfirmConnectContractTag is declared on the spot inside its
  // alias and needs no definition.
  static constexpr auto Fields() { return std::tuple{}; }
};

// The framework binding fills nothing here from the dotted query keys; the
// route's own query-string binding does.
struct QueryContractsRequest {
  static constexpr std::string_view kDescription = "The contract query's paging and filters.";

  // Both nested records are marked optional, so a query without paging or filter keys still gives
  // a complete request: offset and limit stay 0 and the six filter lists stay empty. Nothing in
  // the record gives a limit of 0 a meaning of its own.
  PagingConfig paging_config;
  ContractFilterOption filter_option;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&QueryContractsRequest::paging_config, "PagingConfig")
            .Form("paging_config", kOptional)
            .Doc("Paging of the query."),
        Member(&QueryContractsRequest::filter_option, "FilterOption")
            .Form("filter_option", kOptional)
            .Doc("Filters of the query."),
    };
  }
};

// count belongs to this page and total to the whole match, so they part as soon as a page does not
// hold everything: with 25 matches, offset 20 and limit 10, count is 5 and total is 25. count is a
// plain field, so the code that fills the record has to keep it equal to the length of contracts.
struct QueryContractsResponse {
  static constexpr std::string_view kDescription = "A page of the contract query.";

  std::int64_t count = 0;
  std::int64_t total = 0;
  // A List and not a std::vector, because the two are written differently when empty: this one
  // becomes null, while infos in ContractViewPage becomes []. Changing the type changes the JSON
  // that clients read.
  List<NodeContract> contracts;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&QueryContractsResponse::count, "Count")
            .Json("count")
            .Doc("Number of contracts in this answer."),
        Member(&QueryContractsResponse::total, "Total")
            .Json("total")
            .Doc("Number of contracts matching the filters."),
        Member(&QueryContractsResponse::contracts, "Contracts")
            .Json("contracts")
            .Doc("The contracts of this page; null when there are none."),
    };
  }
};

// Connect-to-parent contracts. Accept, confirm and reject take the contract
// id from the path and again from the body; the body's value, bound last, is
// the one that counts, and it must be there.
struct CreateConnectContractRequest {
  static constexpr std::string_view kDescription =
      "An application to join the tree under a parent node.";

  // source_meta and target_meta must both be present, yet every key inside them is optional. A
  // body of {"source_meta":{},"target_meta":{}} therefore binds and leaves eight empty texts, so
  // the code that uses the request cannot count on an address or realm being there.
  CascadingNodeMeta source_meta;
  CascadingNodeMeta target_meta;
  std::string apply_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateConnectContractRequest::source_meta, "SourceMeta")
            .Json("source_meta")
            .Doc("How to reach the applying node (the current one)."),
        Member(&CreateConnectContractRequest::target_meta, "TargetMeta")
            .Json("target_meta")
            .Doc("How to reach the node applied to, the would-be parent."),
        Member(&CreateConnectContractRequest::apply_message, "ApplyMessage")
            .Json("apply_message", kOptional)
            .Doc("Text given with the application."),
    };
  }
};

// The id returned here is what the later steps are addressed with: accept, confirm and reject take
// it in the path and again in the body, GetContractRequest in the path.
struct CreateConnectContractResponse {
  static constexpr std::string_view kDescription = "The connect contract made.";

  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&CreateConnectContractResponse::contract_id, "ContractId")
                          .Json("contract_id")
                          .Doc("Id of the new contract.")};
  }
};

// The id comes from the path alone. With no Json key declared, a body value cannot replace it,
// unlike in the accept, confirm and reject requests.
struct GetContractRequest {
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetContractRequest::contract_id, "ContractId")
                          .Path("contract_id")
                          .Doc("Contract id.")};
  }
};

struct AcceptConnectContractRequest {
  static constexpr std::string_view kDescription = "The acceptance of a connect contract.";

  std::string contract_id;
  std::string accept_message;

  // Path is declared before Json, and the later binding wins: a call whose path says c1 and whose
  // body says c2 acts on c2. A body without contract_id does not bind even when the path holds an
  // id, since the Json key is not marked optional. accept_message may be missing and is then empty
  // text.
  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id")
            .Doc("Contract id; the body's value is the one that counts."),
        Member(&AcceptConnectContractRequest::accept_message, "AcceptMessage")
            .Json("accept_message", kOptional)
            .Doc("Text given with the acceptance."),
    };
  }
};

// The key as the backend sent it; written null when it sent none.
struct AcceptConnectContractResponse {
  static constexpr std::string_view kDescription = "The key handed over on acceptance.";

  // Held as raw bytes and turned into base64 only when the answer is written. That text is what
  // comes back as public_key in ConfirmConnectContractRequest, so the encoding on this side and
  // the decoding on that side have to match.
  Bytes public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptConnectContractResponse::public_key, "PublicKey")
            .Json("public_key")
            .Doc("Public key handed over by the backend, in base64; null when it sent none.")};
  }
};

// This step has no optional key: the body must hold both contract_id and public_key. The key is a
// std::string here and not Bytes, so the record carries the base64 text as sent, and the raw key
// exists only after the route's logic has decoded it.
struct ConfirmConnectContractRequest {
  static constexpr std::string_view kDescription =
      "The confirmation of an accepted connect contract.";

  std::string contract_id;
  // Standard base64 text of the key, decoded by the route's logic.
  std::string public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ConfirmConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id")
            .Doc("Contract id; the body's value is the one that counts."),
        Member(&ConfirmConnectContractRequest::public_key, "PublicKey")
            .Json("public_key")
            .Doc("Public key received on acceptance, in standard base64.",
                 record::TextForm::kBase64),
    };
  }
};

// The id follows the same path-then-body rule as in the acceptance. A missing reject_message
// leaves an empty string, so the logic cannot tell a rejection without a message from one sent
// with empty text.
struct RejectConnectContractRequest {
  static constexpr std::string_view kDescription = "The rejection of a connect contract.";

  std::string contract_id;
  std::string reject_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&RejectConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id")
            .Doc("Contract id; the body's value is the one that counts."),
        Member(&RejectConnectContractRequest::reject_message, "RejectMessage")
            .Json("reject_message", kOptional)
            .Doc("Text given with the rejection."),
    };
  }
};

using ConfirmConnectContractResponse = EmptyResponse<struct ConfirmConnectContractTag>;
using RejectConnectContractResponse = EmptyResponse<struct RejectConnectContractTag>;

// Trust contracts: the contract id travels in the body only.
struct CreateTrustContractRequest {
  static constexpr std::string_view kDescription =
      "An application for a trust contract with another node.";

  // Only the other side is named. The request has no field for the applying node, whereas
  // CreateConnectContractRequest describes both ends with source_meta and target_meta.
  std::string node_id;
  // An absent key and an empty array both end as an empty vector, so the logic sees one case, no
  // audit nodes named, and not two.
  std::vector<std::string> audit_node_ids;
  std::string apply_message;

  // apply_message is required here but optional in CreateConnectContractRequest. The same body
  // without the key is refused for a trust contract and accepted, with empty text, for a connect
  // contract; keep the difference in mind when sharing client code.
  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateTrustContractRequest::node_id, "NodeId")
            .Json("node_id")
            .Doc("Id of the node to trust."),
        Member(&CreateTrustContractRequest::audit_node_ids, "AuditNodeIds")
            .Json("audit_node_ids", kOptional)
            .Doc("Ids of the audit nodes that approve the contract."),
        Member(&CreateTrustContractRequest::apply_message, "ApplyMessage")
            .Json("apply_message")
            .Doc("Text given with the application."),
    };
  }
};

// Clients have to keep this id, since accept, reject and the removal steps of a trust contract
// expect it in their bodies.
struct CreateTrustContractResponse {
  static constexpr std::string_view kDescription = "The trust contract made.";

  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&CreateTrustContractResponse::contract_id, "ContractId")
                          .Json("contract_id")
                          .Doc("Id of the new contract.")};
  }
};

// The body is the one source of the id, so no binding order matters as it does in
// AcceptConnectContractRequest. The matching AcceptTrustContractResponse has no fields: accepting
// a trust contract hands over no public key.
struct AcceptTrustContractRequest {
  static constexpr std::string_view kDescription = "The acceptance of a trust contract.";

  std::string contract_id;
  std::string accept_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptTrustContractRequest::contract_id, "ContractId")
            .Json("contract_id")
            .Doc("Contract id."),
        Member(&AcceptTrustContractRequest::accept_message, "AcceptMessage")
            .Json("accept_message", kOptional)
            .Doc("Text given with the acceptance."),
    };
  }
};

// A missing reject_message falls back to empty text; contract_id has no such fallback and must be
// sent.
struct RejectTrustContractRequest {
  static constexpr std::string_view kDescription = "The rejection of a trust contract.";

  std::string contract_id;
  std::string reject_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&RejectTrustContractRequest::contract_id, "ContractId")
            .Json("contract_id")
            .Doc("Contract id."),
        Member(&RejectTrustContractRequest::reject_message, "RejectMessage")
            .Json("reject_message", kOptional)
            .Doc("Text given with the rejection."),
    };
  }
};

// The direct removal and the three steps of the removal workflow.
template <class Tag>
struct ContractIdRequest {
  static constexpr std::string_view kDescription = "The trust contract a removal step is about.";

  // Four aliases share this body and differ only in Tag, so a pre-removal request cannot be passed
  // where a confirmation is expected. A field added here appears in all four removal requests at
  // once.
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&ContractIdRequest::contract_id, "ContractId")
                          .Json("contract_id")
                          .Doc("Id of the trust contract.")};
  }
};
using RemoveTrustContractRequest = ContractIdRequest<struct RemoveTrustContractTag>;
using PreRemoveTrustContractRequest = ContractIdRequest<struct PreRemoveTrustContractTag>;
using ConfirmRemoveTrustContractRequest = ContractIdRequest<struct ConfirmRemoveTrustContractTag>;
using RejectRemoveTrustContractRequest = ContractIdRequest<struct RejectRemoveTrustContractTag>;

using AcceptTrustContractResponse = EmptyResponse<struct AcceptTrustContractTag>;
using RejectTrustContractResponse = EmptyResponse<struct RejectTrustContractTag>;
using RemoveTrustContractResponse = EmptyResponse<struct RemoveTrustContractTag>;
using PreRemoveTrustContractResponse = EmptyResponse<struct PreRemoveTrustContractTag>;
using ConfirmRemoveTrustContractResponse = EmptyResponse<struct ConfirmRemoveTrustContractTag>;
using RejectRemoveTrustContractResponse = EmptyResponse<struct RejectRemoveTrustContractTag>;

// The /v2 contract views page with required query keys.
template <class Tag>
struct PageRequest {
  // The zeros are only the state before binding. Neither key is marked optional, so a view called
  // without offset or limit is refused and does not run with 0. For the third page of 20 rows a
  // client sends offset=40&limit=20.
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&PageRequest::offset, "Offset").Form("offset").Doc("Number of contracts to skip."),
        Member(&PageRequest::limit, "Limit")
            .Form("limit")
            .Doc("Largest number of contracts to return.")};
  }
};
using ListUnConfirmedConnectContractRequest = PageRequest<struct ListUnConfirmedConnectContractTag>;
using ListConfirmedTrustContractAsAuditNodeRequest =
    PageRequest<struct ListConfirmedTrustContractAsAuditNodeTag>;
using ListUnConfirmedTrustContractAsAuditNodeRequest =
    PageRequest<struct ListUnConfirmedTrustContractAsAuditNodeTag>;
using ListTrustContractAsSourceNodeRequest = PageRequest<struct ListTrustContractAsSourceNodeTag>;
using ListTrustContractAsTargetNodeRequest = PageRequest<struct ListTrustContractAsTargetNodeTag>;

// One answer of a /v2 contract view: `total` counts every contract matching
// the view's filter, `count` the rows of this answer, which may be fewer than
// the page when a row's node could not be joined.
template <class Row>
struct ContractViewPage {
  static constexpr std::string_view kDescription = "A page of a contract view.";

  // With total 37 and limit 10, a page where one row's node could not be joined has count 9. Since
  // offset skips contracts and not rows, a client must step by the limit, 0, 10, 20; stepping by
  // count would ask for offset 9 and could show a contract twice.
  std::int64_t count = 0;
  std::int64_t total = 0;
  // A std::vector, so a page without rows is written as [] and not null. The template's parameter
  // is the row type and not a tag: the four trust views below are aliases of one and the same
  // type, and neither an overload nor a specialisation can tell them apart.
  std::vector<Row> infos;

  static constexpr auto Fields() {
    return std::tuple{Member(&ContractViewPage::count, "Count")
                          .Json("count")
                          .Doc("Number of rows in infos; fewer than the page when a row's node "
                               "could not be joined."),
                      Member(&ContractViewPage::total, "Total")
                          .Json("total")
                          .Doc("Number of contracts matching the view."),
                      Member(&ContractViewPage::infos, "Infos")
                          .Json("infos")
                          .Doc("The rows of this page; [] when there are none.")};
  }
};
using ListUnConfirmedConnectContractResponse = ContractViewPage<ConnectContractInfo>;
using ListConfirmedTrustContractAsAuditNodeResponse = ContractViewPage<TrustContractInfo>;
using ListUnConfirmedTrustContractAsAuditNodeResponse = ContractViewPage<TrustContractInfo>;
using ListTrustContractAsSourceNodeResponse = ContractViewPage<TrustContractInfo>;
using ListTrustContractAsTargetNodeResponse = ContractViewPage<TrustContractInfo>;

}  // namespace qel::app::types
