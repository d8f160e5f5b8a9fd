// Request and answer records of the node routes: the queries (GET /v1/nodes,
// /v1/nodes/current, its children and parent, the tree, its level and its
// refresh), the update and removal routes, and the /v2/node views.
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

// Both query keys are optional and the record does not ask for at least one, so both fields can
// arrive empty. The node's id is read from the key id here, while the removal bodies call it
// node_id.
struct GetNodeRequest {
  std::string node_id;
  std::string realm;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetNodeRequest::node_id, "NodeId")
            .Form("id", kOptional)
            .Doc("Id of the node to read."),
        Member(&GetNodeRequest::realm, "Realm")
            .Form("realm", kOptional)
            .Doc("Realm of the node to read."),
    };
  }
};

struct GetNodeResponse {
  static constexpr std::string_view kDescription = "One node.";

  // Empty when the backend answered no node, and then written as null. A node that is present can
  // still have a null meta, so a reader has two levels to check before it reaches an address.
  std::optional<CascadingNode> node;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeResponse::node, "Node")
                          .Json("node")
                          .Doc("The node; null when the backend answered none.")};
  }
};

struct GetCurrentNodeRequest {
  // Read from the key details_required, which is not marked optional: a client that wants no
  // details has to send false and cannot leave the key out. The initialiser only covers the record
  // before binding.
  bool require_details = false;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeRequest::require_details, "RequireDetails")
            .Form("details_required")
            .Doc("Whether to answer the node's record in node_detail too."),
    };
  }
};

struct GetCurrentNodeResponse {
  static constexpr std::string_view kDescription = "The node this service's backend runs on.";

  std::string node_id;
  // Left empty unless require_details was true, so a null here says nothing about the node itself;
  // node_id still identifies it.
  std::optional<CascadingNode> node_detail;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeResponse::node_id, "NodeId")
            .Json("node_id")
            .Doc("Id of the current node."),
        Member(&GetCurrentNodeResponse::node_detail, "NodeDetail")
            .Json("node_detail")
            .Doc("The current node's record; null unless details were asked for."),
    };
  }
};

// details_required must be sent, while the two paging keys may be missing and then leave 0.
// Without the initialisers a missing key would leave an indeterminate number for the logic to
// read. A full query looks like
// details_required=true&paging_config.offset=20&paging_config.limit=10.
struct GetCurrentNodeChildrenNodesRequest {
  bool require_details = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeChildrenNodesRequest::require_details, "RequireDetails")
            .Form("details_required")
            .Doc("Whether to answer the children's records in node_details too."),
        // The dot is part of the parameter name, not a path into a record.
        Member(&GetCurrentNodeChildrenNodesRequest::offset, "Offset")
            .Form("paging_config.offset", kOptional)
            .Doc("Number of children to skip."),
        Member(&GetCurrentNodeChildrenNodesRequest::limit, "Limit")
            .Form("paging_config.limit", kOptional)
            .Doc("Largest number of children to return."),
    };
  }
};

struct GetCurrentNodeChildrenNodesResponse {
  static constexpr std::string_view kDescription = "A page of the current node's children.";

  std::int64_t count = 0;
  std::int64_t total = 0;
  // Written under children_node_ids, which is not the field's name, so a search for one does not
  // find the other. A page past the last child gives null and not [], with total still holding the
  // full number of children.
  List<std::string> child_node_ids;
  // The records are keyed by node id, the same ids that child_node_ids lists. A JSON object
  // carries no order, so a client takes the order of the page from the list and looks each record
  // up here.
  Map<CascadingNode> node_details;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeChildrenNodesResponse::count, "Count")
            .Json("count")
            .Doc("Number of children in this answer."),
        Member(&GetCurrentNodeChildrenNodesResponse::total, "Total")
            .Json("total")
            .Doc("Number of children of the current node."),
        Member(&GetCurrentNodeChildrenNodesResponse::child_node_ids, "ChildNodeIds")
            .Json("children_node_ids")
            .Doc("Ids of the children of this page; null when there are none."),
        Member(&GetCurrentNodeChildrenNodesResponse::node_details, "NodeDetails")
            .Json("node_details")
            .Doc("The children's records by node id; null unless details were asked for."),
    };
  }
};

// The routes without parameters share the shape of an empty request.
struct GetCurrentNodeParentNodeRequest {
  // No member is listed, so no key is bound. The four empty requests are separate structs and not
  // one shared type, which leaves each route with a request type of its own.
  static constexpr auto Fields() { return std::tuple{}; }
};
struct GetNodeTreeRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};
struct GetNodeTreeLevelRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};
struct RefreshNodeTreeRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};

struct GetCurrentNodeParentNodeResponse {
  static constexpr std::string_view kDescription = "The current node's parent.";

  // A list although a node has at most one parent, so the answer has the same shape as the tree
  // answers below. For the root, which has no parent, it is null, so a client must check before it
  // takes the first element.
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetCurrentNodeParentNodeResponse::nodes, "Nodes")
                          .Json("nodes")
                          .Doc("The parent node; null when there is none.")};
  }
};

// The tree is sent flat. A client rebuilds the nesting by matching each node's parent_node_id with
// another node's id, starting at the one with is_root set; level gives the depth without that
// walk.
struct GetNodeTreeResponse {
  static constexpr std::string_view kDescription = "The whole node tree.";

  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeTreeResponse::nodes, "Nodes")
                          .Json("nodes")
                          .Doc("Every node of the tree; null when there are none.")};
  }
};

struct GetNodeTreeLevelResponse {
  static constexpr std::string_view kDescription = "The current node's level in the tree.";

  // Wider than CascadingNode::level, which is std::int32_t: a level copied from a node always fits
  // here, while the other direction narrows.
  std::int64_t level = 0;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeTreeLevelResponse::level, "Level")
                          .Json("level")
                          .Doc("Level of the current node in the tree.")};
  }
};

// The refreshed tree comes back in the same flat form as in GetNodeTreeResponse, so a client can
// show the result without reading the tree again.
struct RefreshNodeTreeResponse {
  static constexpr std::string_view kDescription = "The node tree after a refresh.";

  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&RefreshNodeTreeResponse::nodes, "Nodes")
                          .Json("nodes")
                          .Doc("Every node of the refreshed tree; null when there are none.")};
  }
};

// Update and removal: every key is a key of the JSON body.
// The backend's kind of node removal; the name is the schema's own.
inline constexpr record::EnumValue kRemoveNodeTypeValues[] = {
    {"0", "Sync", "Removal in step with the node being removed."},
    {"1", "Force", "Removal even when the node cannot take part."},
};
// Built from the value table at compile time, so a new kind of removal is added as a row there and
// its text follows. The order table, texts, Enum has to stay, as each initialiser uses what stands
// before it.
inline constexpr auto kRemoveNodeTypeTexts = record::TextsOf(kRemoveNodeTypeValues);
// An inline object at namespace scope lives for the whole program and is one and the same in every
// file that includes the header. That is what lets RemoveNodeRequest put its address into a
// field's options.
inline constexpr record::Enum kRemoveNodeType{"RemoveNodeType", "Kind of node removal.",
                                              kRemoveNodeTypeValues, kRemoveNodeTypeTexts};

struct UpdateNodeRequest {
  static constexpr std::string_view kDescription = "New address data of the current node.";

  // This is a full replacement and not a patch. A body of {"meta":{"port":"8443"}} sends the
  // backend that port together with an empty address, name and realm, so a client that wants to
  // change one value has to send all four.
  CascadingNodeMeta node_meta;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&UpdateNodeRequest::node_meta, "NodeMeta")
            .Json("meta")
            .Doc("New address data of the current node; absent keys are sent as empty text.")};
  }
};

struct RemoveNodeRequest {
  static constexpr std::string_view kDescription = "The node to remove and how.";

  std::string node_id;
  // The default has an effect of its own: 0 is the value listed as Sync, so another default would
  // change what a call without removeType does.
  std::int64_t remove_type = 0;

  static constexpr auto Fields() {
    // The options are spelt out because kOptional alone would not name the allowed values. Without
    // removeType the field stays 0, Sync; 1 gives Force; 2 is not in kRemoveNodeType and does not
    // bind. The key is in camel case, unlike node_id beside it.
    return std::tuple{
        Member(&RemoveNodeRequest::node_id, "NodeId")
            .Json("node_id")
            .Doc("Id of the node to remove."),
        Member(&RemoveNodeRequest::remove_type, "RemoveType")
            .Json("removeType", {.optional = true, .values = &kRemoveNodeType})
            .Doc("Kind of removal; 0 when absent."),
    };
  }
};

// The four steps of the removal workflow name the node the same way.
template <class Tag>
struct NodeIdRequest {
  static constexpr std::string_view kDescription = "The node a removal step is about.";

  // Required in the body of each step. Tag keeps the four steps apart as types, so a confirmation
  // cannot be handed to code that expects a check.
  std::string node_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&NodeIdRequest::node_id, "NodeId")
                          .Json("node_id")
                          .Doc("Id of the node the removal step is about.")};
  }
};
using CheckRemoveNodeRequest = NodeIdRequest<struct CheckRemoveNodeTag>;
using PreRemoveNodeRequest = NodeIdRequest<struct PreRemoveNodeTag>;
using ConfirmRemoveNodeRequest = NodeIdRequest<struct ConfirmRemoveNodeTag>;
using RejectRemoveNodeRequest = NodeIdRequest<struct RejectRemoveNodeTag>;

struct UpdateNodeResponse {
  static constexpr std::string_view kDescription = "The node as updated.";

  std::optional<CascadingNode> node;

  static constexpr auto Fields() {
    return std::tuple{Member(&UpdateNodeResponse::node, "Node")
                          .Json("node")
                          .Doc("The node as updated; null when the backend answered none.")};
  }
};

struct CheckRemoveNodeResponse {
  static constexpr std::string_view kDescription = "Whether the node may be removed.";

  // Starts as false, so an answer that nobody filled in says the node may not be removed, the more
  // careful of the two readings.
  bool can_remove = false;

  static constexpr auto Fields() {
    return std::tuple{Member(&CheckRemoveNodeResponse::can_remove, "CanRemove")
                          .Json("can_remove")
                          .Doc("Whether the node may be removed.")};
  }
};

// The removal steps answer nothing but success, written "data": {}.
template <class Tag>
struct NoFieldsResponse {
  static constexpr std::string_view kDescription = "No answer but success: data is {}.";

  // The result equals that of EmptyResponse in contract.h, but the name has to differ: both
  // headers use the same namespace, and a second template called EmptyResponse would be a
  // redefinition wherever both are included.
  static constexpr auto Fields() { return std::tuple{}; }
};
using RemoveNodeResponse = NoFieldsResponse<struct RemoveNodeTag>;
using PreRemoveNodeResponse = NoFieldsResponse<struct PreRemoveNodeTag>;
using ConfirmRemoveNodeResponse = NoFieldsResponse<struct ConfirmRemoveNodeTag>;
using RejectRemoveNodeResponse = NoFieldsResponse<struct RejectRemoveNodeTag>;

// The /v2/node views.
struct ListChildrenNodeCascadingInfoRequest {
  // Both keys are required and have plain names, whereas GetCurrentNodeChildrenNodesRequest takes
  // optional keys with the paging_config prefix. The two listings of children therefore cannot
  // share a query string.
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ListChildrenNodeCascadingInfoRequest::offset, "Offset")
            .Form("offset")
            .Doc("Number of children to skip."),
        Member(&ListChildrenNodeCascadingInfoRequest::limit, "Limit")
            .Form("limit")
            .Doc("Largest number of children to return."),
    };
  }
};
// Takes no paging keys, although its answer has the same page shape, count, total and infos, as
// the children view.
struct ListParentNodeCascadingInfoRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};
struct ListUnTrustedCascadingNodeRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};

// A page of nodes, each with the contract that joins it; `infos` is written
// [] when there are no rows.
template <class Tag>
struct CascadingInfoPage {
  static constexpr std::string_view kDescription = "A page of a node view.";

  std::int64_t count = 0;
  std::int64_t total = 0;
  // Each row holds its node and its contract by value, so a row has no null to show for a missing
  // contract. The parameter of this template is a tag and not the row type, which makes the
  // children page and the parent page two distinct types.
  std::vector<CascadingInfo> infos;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingInfoPage::count, "Count").Json("count").Doc("Number of rows in infos."),
        Member(&CascadingInfoPage::total, "Total")
            .Json("total")
            .Doc("Number of nodes of the view."),
        Member(&CascadingInfoPage::infos, "Infos")
            .Json("infos")
            .Doc("The rows of this page; [] when there are none."),
    };
  }
};
using ListChildrenNodeCascadingInfoResponse =
    CascadingInfoPage<struct ListChildrenNodeCascadingInfoTag>;
using ListParentNodeCascadingInfoResponse =
    CascadingInfoPage<struct ListParentNodeCascadingInfoTag>;

struct ListUnTrustedCascadingNodeResponse {
  static constexpr std::string_view kDescription =
      "The nodes without a trust contract from the current node.";

  // A bare list without count or total, matching a request that has no paging. When empty it is
  // null, unlike infos in the pages above, which is [].
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&ListUnTrustedCascadingNodeResponse::nodes, "Nodes")
                          .Json("nodes")
                          .Doc("The nodes the current node has no trust contract with; null when "
                               "there are none.")};
  }
};

}  // namespace qel::app::types
