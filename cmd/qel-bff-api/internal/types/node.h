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

struct GetNodeRequest {
  std::string node_id;
  std::string realm;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetNodeRequest::node_id, "NodeId").Form("id", kOptional),
        Member(&GetNodeRequest::realm, "Realm").Form("realm", kOptional),
    };
  }
};

struct GetNodeResponse {
  std::optional<CascadingNode> node;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeResponse::node, "Node").Json("node")};
  }
};

struct GetCurrentNodeRequest {
  bool require_details = false;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeRequest::require_details, "RequireDetails").Form("details_required"),
    };
  }
};

struct GetCurrentNodeResponse {
  std::string node_id;
  std::optional<CascadingNode> node_detail;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeResponse::node_id, "NodeId").Json("node_id"),
        Member(&GetCurrentNodeResponse::node_detail, "NodeDetail").Json("node_detail"),
    };
  }
};

struct GetCurrentNodeChildrenNodesRequest {
  bool require_details = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeChildrenNodesRequest::require_details, "RequireDetails")
            .Form("details_required"),
        // The dot is part of the parameter name, not a path into a record.
        Member(&GetCurrentNodeChildrenNodesRequest::offset, "Offset")
            .Form("paging_config.offset", kOptional),
        Member(&GetCurrentNodeChildrenNodesRequest::limit, "Limit")
            .Form("paging_config.limit", kOptional),
    };
  }
};

struct GetCurrentNodeChildrenNodesResponse {
  std::int64_t count = 0;
  std::int64_t total = 0;
  List<std::string> child_node_ids;
  Map<CascadingNode> node_details;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&GetCurrentNodeChildrenNodesResponse::count, "Count").Json("count"),
        Member(&GetCurrentNodeChildrenNodesResponse::total, "Total").Json("total"),
        Member(&GetCurrentNodeChildrenNodesResponse::child_node_ids, "ChildNodeIds")
            .Json("children_node_ids"),
        Member(&GetCurrentNodeChildrenNodesResponse::node_details, "NodeDetails")
            .Json("node_details"),
    };
  }
};

// The routes without parameters share the shape of an empty request.
struct GetCurrentNodeParentNodeRequest {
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
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetCurrentNodeParentNodeResponse::nodes, "Nodes").Json("nodes")};
  }
};

struct GetNodeTreeResponse {
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeTreeResponse::nodes, "Nodes").Json("nodes")};
  }
};

struct GetNodeTreeLevelResponse {
  std::int64_t level = 0;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetNodeTreeLevelResponse::level, "Level").Json("level")};
  }
};

struct RefreshNodeTreeResponse {
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&RefreshNodeTreeResponse::nodes, "Nodes").Json("nodes")};
  }
};

// Update and removal: every key is a key of the JSON body.
inline constexpr std::string_view kRemoveNodeTypeOptions[] = {"0", "1"};

struct UpdateNodeRequest {
  CascadingNodeMeta node_meta;

  static constexpr auto Fields() {
    return std::tuple{Member(&UpdateNodeRequest::node_meta, "NodeMeta").Json("meta")};
  }
};

struct RemoveNodeRequest {
  std::string node_id;
  std::int64_t remove_type = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&RemoveNodeRequest::node_id, "NodeId").Json("node_id"),
        Member(&RemoveNodeRequest::remove_type, "RemoveType")
            .Json("removeType", {.optional = true, .options = kRemoveNodeTypeOptions}),
    };
  }
};

// The four steps of the removal workflow name the node the same way.
template <class Tag>
struct NodeIdRequest {
  std::string node_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&NodeIdRequest::node_id, "NodeId").Json("node_id")};
  }
};
using CheckRemoveNodeRequest = NodeIdRequest<struct CheckRemoveNodeTag>;
using PreRemoveNodeRequest = NodeIdRequest<struct PreRemoveNodeTag>;
using ConfirmRemoveNodeRequest = NodeIdRequest<struct ConfirmRemoveNodeTag>;
using RejectRemoveNodeRequest = NodeIdRequest<struct RejectRemoveNodeTag>;

struct UpdateNodeResponse {
  std::optional<CascadingNode> node;

  static constexpr auto Fields() {
    return std::tuple{Member(&UpdateNodeResponse::node, "Node").Json("node")};
  }
};

struct CheckRemoveNodeResponse {
  bool can_remove = false;

  static constexpr auto Fields() {
    return std::tuple{Member(&CheckRemoveNodeResponse::can_remove, "CanRemove").Json("can_remove")};
  }
};

// The removal steps answer nothing but success, written "data": {}.
template <class Tag>
struct NoFieldsResponse {
  static constexpr auto Fields() { return std::tuple{}; }
};
using RemoveNodeResponse = NoFieldsResponse<struct RemoveNodeTag>;
using PreRemoveNodeResponse = NoFieldsResponse<struct PreRemoveNodeTag>;
using ConfirmRemoveNodeResponse = NoFieldsResponse<struct ConfirmRemoveNodeTag>;
using RejectRemoveNodeResponse = NoFieldsResponse<struct RejectRemoveNodeTag>;

// The /v2/node views.
struct ListChildrenNodeCascadingInfoRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ListChildrenNodeCascadingInfoRequest::offset, "Offset").Form("offset"),
        Member(&ListChildrenNodeCascadingInfoRequest::limit, "Limit").Form("limit"),
    };
  }
};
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
  std::int64_t count = 0;
  std::int64_t total = 0;
  std::vector<CascadingInfo> infos;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingInfoPage::count, "Count").Json("count"),
        Member(&CascadingInfoPage::total, "Total").Json("total"),
        Member(&CascadingInfoPage::infos, "Infos").Json("infos"),
    };
  }
};
using ListChildrenNodeCascadingInfoResponse =
    CascadingInfoPage<struct ListChildrenNodeCascadingInfoTag>;
using ListParentNodeCascadingInfoResponse =
    CascadingInfoPage<struct ListParentNodeCascadingInfoTag>;

struct ListUnTrustedCascadingNodeResponse {
  List<CascadingNode> nodes;

  static constexpr auto Fields() {
    return std::tuple{Member(&ListUnTrustedCascadingNodeResponse::nodes, "Nodes").Json("nodes")};
  }
};

}  // namespace qel::app::types
