// The contract and node removal workflows driven over real gRPC, refused steps included.
#include <gtest/gtest.h>

#include <functional>

#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

using Stub = pb::CascadingModule::Stub;

// Drives contracts and node removals step by step against a live backend holding the demo tree,
// checking both the answer to each step and the state it leaves. The fixture's helpers wrap one
// call each, and most reduce it to a sub code, so a test reads as a list of steps with expected
// codes. A create step hands back the contract id that later steps need, and a connect contract
// also needs the key returned by its acceptance. Steps within a test depend on order, because each
// acts on the state the earlier ones left.
pb::CascadingNodeMeta Meta(const std::string& address, const std::string& port,
                           const std::string& name = "", const std::string& realm = "") {
  pb::CascadingNodeMeta m;
  m.set_address(address);
  m.set_port(port);
  m.set_name(name);
  m.set_realm(realm);
  return m;
}

class WorkflowTest : public ::testing::Test {
 protected:
  // The contract as stored, or an empty one when the backend has none.
  pb::NodeContract Contract(const std::string& id) {
    pb::GetContractRequest req;
    req.set_contract_id(id);
    pb::GetContractResponse resp;
    // The call's status is dropped on purpose of the lookup: when it is refused, resp keeps its
    // defaults, so an absent contract shows as an empty id.
    b.Call(&Stub::GetContract, req, &resp);
    return resp.contract();
  }
  // An absent contract yields the field's default value here, not an error, so the tests check for
  // absence through Contract(id).id() instead.
  pb::ContractStatus StatusOf(const std::string& id) { return Contract(id).contract_status(); }

  // Writes *id even when the application is refused, replacing what the caller had there. Pass
  // nullptr when only the code matters.
  int CreateConnect(const pb::CascadingNodeMeta& source, const pb::CascadingNodeMeta& target,
                    std::string* id) {
    pb::CreateConnectToParentNodeRequest req;
    *req.mutable_source_meta() = source;
    *req.mutable_target_meta() = target;
    req.set_apply_message("let me in");
    pb::CreateConnectToParentNodeResponse resp;
    const int code = SubCode(b.Call(&Stub::CreateConnectToParentNode, req, &resp));
    if (id) *id = resp.contract_id();
    return code;
  }
  // The key returned here is what ConfirmConnect must send back to complete the contract; nullptr
  // discards it.
  int AcceptConnect(const std::string& id, std::string* key) {
    pb::AcceptConnectToParentNodeContractRequest req;
    req.set_contract_id(id);
    req.set_accept_message("welcome");
    pb::AcceptConnectToParentNodeContractResponse resp;
    const int code = SubCode(b.Call(&Stub::AcceptConnectToParentNodeContract, req, &resp));
    if (key) *key = resp.public_key();
    return code;
  }
  int ConfirmConnect(const std::string& id, const std::string& key) {
    pb::ConfirmConnectToParentNodeContractRequest req;
    req.set_contract_id(id);
    req.set_public_key(key);
    pb::ConfirmConnectToParentNodeContractResponse resp;
    return SubCode(b.Call(&Stub::ConfirmConnectToParentNodeContract, req, &resp));
  }
  int RejectConnect(const std::string& id) {
    pb::RejectConnectToParentNodeContractRequest req;
    req.set_contract_id(id);
    req.set_reject_message("not now");
    pb::RejectConnectToParentNodeContractResponse resp;
    return SubCode(b.Call(&Stub::RejectConnectToParentNodeContract, req, &resp));
  }
  // The request names only the target and the audit nodes. The source is the backend's current
  // node, which is "east" in the demo seed.
  int CreateTrust(const std::string& node, std::vector<std::string> audits, std::string* id) {
    pb::CreateTrustRelationRequest req;
    req.set_node_id(node);
    for (auto& a : audits) req.add_audit_node_ids(a);
    req.set_apply_message("share");
    pb::CreateTrustRelationResponse resp;
    const int code = SubCode(b.Call(&Stub::CreateTrustRelation, req, &resp));
    if (id) *id = resp.contract_id();
    return code;
  }
  // A trust step taking only a contract id, by its stub method.
  template <class Request, class Response>
  int TrustStep(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                const std::string& id) {
    // Request and Response are deduced from the stub method's signature, so a caller names just
    // the method. It compiles only for requests that have a contract_id field.
    Request req;
    req.set_contract_id(id);
    Response resp;
    return SubCode(b.Call(method, req, &resp));
  }
  template <class Request, class Response>
  int NodeStep(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
               const std::string& node) {
    // Works like TrustStep, but for requests keyed by node_id: the backend finds the contract from
    // the node.
    Request req;
    req.set_node_id(node);
    Response resp;
    return SubCode(b.Call(method, req, &resp));
  }
  // Takes the type as an int so that a test can send a value outside the known remove types, as
  // DirectRemovalHonoursTheRemoveType does with 7.
  int RemoveNode(const std::string& node, int type) {
    pb::RemoveNodeRequest req;
    req.set_node_id(node);
    req.set_removetype(static_cast<pb::RemoveNodeType>(type));
    pb::RemoveNodeResponse resp;
    return SubCode(b.Call(&Stub::RemoveNode, req, &resp));
  }
  // Existing is not the same as belonging to the tree: an applicant is found here before its
  // contract completes. Use Children or the model's IsMember to check membership.
  bool NodeExists(const std::string& id) {
    pb::GetNodeRequest req;
    req.set_id(id);
    pb::GetNodeResponse resp;
    return b.Call(&Stub::GetNode, req, &resp).ok();
  }
  // Lists the children of the current node, "east". A failed call is reported by the EXPECT and
  // then gives an empty list.
  std::vector<std::string> Children() {
    pb::GetCurrentNodeChildrenNodesRequest req;
    pb::GetCurrentNodeChildrenNodesResponse resp;
    EXPECT_TRUE(b.Call(&Stub::GetCurrentNodeChildrenNodes, req, &resp).ok());
    return {resp.children_node_ids().begin(), resp.children_node_ids().end()};
  }

  // The test framework builds a new fixture for each test, so every test starts from an untouched
  // demo seed on its own port.
  TestBackend b;
};

// Follows one application from PENDING through TO_BE_CONFIRMED to COMPLETED, with refused steps in
// between to show that they leave the contract usable.
TEST_F(WorkflowTest, ConnectContractJoinsTheApplicantThroughItsStates) {
  std::string id;
  ASSERT_EQ(CreateConnect(Meta("10.70.0.1", "9443", "Lake", "lake.example"),
                          Meta("10.20.0.1", "9443"), &id),
            pb::Succeed);
  pb::NodeContract c = Contract(id);
  EXPECT_EQ(c.contract_status(), pb::PENDING);  // the target is online
  EXPECT_EQ(c.contract_type(), pb::ConnectToParentNode);
  // The request gave only the target's address and port. The backend resolved them to the node
  // "east" and filled in the realm from its own record.
  EXPECT_EQ(c.target_node_id(), "east");
  EXPECT_EQ(c.target_node_meta().realm(), "east.example");
  const std::string applicant = c.source_node_id();
  // Applying already registers the source as a node under an id the backend chose, before anyone
  // accepts it.
  EXPECT_TRUE(NodeExists(applicant));
  EXPECT_TRUE(c.has_create_at());

  // An open application blocks further ones from the same source. Repeating it to the same target
  // gives ContractOfTargetNodeAlreadyExist, while trying another target gives
  // ContractAlreadyExist.
  EXPECT_EQ(CreateConnect(Meta("10.70.0.1", "9443"), Meta("10.20.0.1", "9443"), nullptr),
            pb::ContractOfTargetNodeAlreadyExist);
  EXPECT_EQ(CreateConnect(Meta("10.70.0.1", "9443"), Meta("10.30.0.1", ""), nullptr),
            pb::ContractAlreadyExist);
  // The state is checked before the key: a made-up key on a PENDING contract gives
  // ContractStateAbnormal, not PublicKeyVerifyError.
  EXPECT_EQ(ConfirmConnect(id, "anything"), pb::ContractStateAbnormal);

  std::string key;
  ASSERT_EQ(AcceptConnect(id, &key), pb::Succeed);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(StatusOf(id), pb::TO_BE_CONFIRMED);
  EXPECT_EQ(Contract(id).accept_message(), "welcome");
  EXPECT_EQ(AcceptConnect(id, nullptr), pb::ContractStateAbnormal);

  // An empty key and a wrong one have different codes. Neither uses up the contract: it stays
  // TO_BE_CONFIRMED, and the right key still works afterwards.
  EXPECT_EQ(ConfirmConnect(id, ""), pb::RequestParameterPublicKeyRequired);
  EXPECT_EQ(ConfirmConnect(id, key + "x"), pb::PublicKeyVerifyError);
  EXPECT_EQ(StatusOf(id), pb::TO_BE_CONFIRMED);
  ASSERT_EQ(ConfirmConnect(id, key), pb::Succeed);
  EXPECT_EQ(StatusOf(id), pb::COMPLETED);
  EXPECT_TRUE(Contract(id).has_confirm_at());

  // Completion links the tree both ways: the parent lists the applicant, and the applicant names
  // its parent and contract. Its level is the parent's plus one, here 2 + 1 = 3 under "east".
  const std::vector<std::string> children = Children();
  EXPECT_NE(std::find(children.begin(), children.end(), applicant), children.end());
  pb::GetNodeRequest get;
  get.set_id(applicant);
  pb::GetNodeResponse node;
  ASSERT_TRUE(b.Call(&Stub::GetNode, get, &node).ok());
  EXPECT_EQ(node.node().parent_node_id(), "east");
  EXPECT_EQ(node.node().contract_id(), id);
  EXPECT_EQ(node.node().level(), 3);

  // A completed connect contract can no longer be rejected, and it keeps its node from applying to
  // another parent.
  EXPECT_EQ(RejectConnect(id), pb::ContractStateAbnormal);
  EXPECT_EQ(CreateConnect(Meta("10.70.0.1", "9443"), Meta("10.30.0.1", ""), nullptr),
            pb::ContractAlreadyExist);
}

// Rejection is tried from two states, CREATED for c-harbor and TO_BE_CONFIRMED for c-south. Once
// REJECTED, a contract takes no further accept, reject or confirm.
TEST_F(WorkflowTest, ConnectApplicationsCanBeRejectedBeforeTheyComplete) {
  EXPECT_EQ(StatusOf("c-harbor"), pb::CREATED);
  ASSERT_EQ(RejectConnect("c-harbor"), pb::Succeed);
  EXPECT_EQ(StatusOf("c-harbor"), pb::REJECTED);
  EXPECT_EQ(Contract("c-harbor").reject_message(), "not now");
  EXPECT_EQ(AcceptConnect("c-harbor", nullptr), pb::ContractStateAbnormal);
  EXPECT_EQ(RejectConnect("c-harbor"), pb::ContractStateAbnormal);

  std::string key;
  ASSERT_EQ(AcceptConnect("c-south", &key), pb::Succeed);
  ASSERT_EQ(RejectConnect("c-south"), pb::Succeed);
  // The key is the genuine one from the acceptance, so this refusal comes from the rejected state
  // alone.
  EXPECT_EQ(ConfirmConnect("c-south", key), pb::ContractStateAbnormal);
  // Asks the model directly, because GetNode also finds applicants and could not show that "south"
  // stayed outside the tree.
  EXPECT_FALSE(b.model.IsMember("south"));
  // A rejected applicant may apply again.
  EXPECT_EQ(CreateConnect(Meta("10.50.0.1", "9443"), Meta("10.20.0.1", ""), nullptr), pb::Succeed);
}

TEST_F(WorkflowTest, ConnectRefusesBadApplications) {
  // Each row breaks one rule. A source with neither address nor realm stands for the current node,
  // and a target may be named by realm alone. Port 70000 is numeric but above 65535. In the last
  // row both sides resolve to "east", and the self-application check wins over the one for nodes
  // already in the tree.
  struct Case {
    const char* name;
    pb::CascadingNodeMeta source, target;
    int code;
  } cases[] = {
      {"target without address or realm", Meta("10.70.0.1", ""), Meta("", "9443"),
       pb::RequestParameterTargetNodeMetaAddressIncorrect},
      {"target port not a port", Meta("10.70.0.1", ""), Meta("10.20.0.1", "http"),
       pb::RequestParameterTargetNodeMetaPortIncorrect},
      {"target port out of range", Meta("10.70.0.1", ""), Meta("10.20.0.1", "70000"),
       pb::RequestParameterTargetNodeMetaPortIncorrect},
      {"nobody at the target address", Meta("10.70.0.1", ""), Meta("192.0.2.1", "9443"),
       pb::ConnectToTargetNodeUnreachable},
      {"target is an applicant", Meta("10.70.0.1", ""), Meta("10.50.0.1", ""),
       pb::ConnectToTargetNodeUnreachable},
      {"source port not a port", Meta("10.70.0.1", "x"), Meta("10.20.0.1", ""),
       pb::RequestParameterIncorrect},
      {"source already in the tree", Meta("10.30.0.1", "9443"), Meta("10.20.0.1", ""),
       pb::ContractAlreadyExist},
      {"current node applies again", Meta("", ""), Meta("10.30.0.1", ""), pb::ContractAlreadyExist},
      {"applying to itself", Meta("10.20.0.1", ""), Meta("", "", "", "east.example"),
       pb::RequestParameterIncorrect},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateConnect(c.source, c.target, nullptr), c.code) << c.name;
  }
  // An empty id and the id of a trust contract share one code, since neither can name a connect
  // contract; a well-formed id that matches nothing gives ContractNotExists.
  EXPECT_EQ(AcceptConnect("", nullptr), pb::RequestParameterContractIdIncorrect);
  EXPECT_EQ(AcceptConnect("c-nope", nullptr), pb::ContractNotExists);
  EXPECT_EQ(AcceptConnect("t-east-north", nullptr), pb::RequestParameterContractIdIncorrect);
}

// The limit is inclusive: with max_level 4, a child of east-a-1 would be at level 5 and is
// refused, while a child of east-a lands on level 4 and is allowed.
TEST_F(WorkflowTest, ConnectStopsAtTheDeepestLevel) {
  Seed seed = DemoSeed();
  seed.max_level = 4;  // east-a-1 is at level 4
  // The fixture's backend is already running with the default seed, so the lower limit needs a
  // second backend, which gets its own port.
  TestBackend shallow(seed);
  pb::CreateConnectToParentNodeRequest req;
  *req.mutable_source_meta() = Meta("10.70.0.1", "");
  *req.mutable_target_meta() = Meta("10.20.1.11", "");
  pb::CreateConnectToParentNodeResponse resp;
  // The same source is sent again below with another target. That works only because this refusal
  // stores no open application for it.
  EXPECT_EQ(SubCode(shallow.Call(&Stub::CreateConnectToParentNode, req, &resp)),
            pb::NodeTreeLevelReachUpperLimit);
  *req.mutable_target_meta() = Meta("10.20.1.1", "");  // east-a, level 3
  EXPECT_EQ(SubCode(shallow.Call(&Stub::CreateConnectToParentNode, req, &resp)), pb::Succeed);
}

// Takes a trust contract through acceptance and the two-step removal, then shows the shorter way
// out for one that was rejected.
TEST_F(WorkflowTest, TrustContractRunsThroughCreationAcceptanceAndRemoval) {
  std::string id;
  ASSERT_EQ(CreateTrust("east-b", {"root"}, &id), pb::Succeed);
  pb::NodeContract c = Contract(id);
  EXPECT_EQ(c.contract_type(), pb::CrossNodeTrust);
  EXPECT_EQ(c.contract_status(), pb::PENDING);
  EXPECT_EQ(c.source_node_id(), "east");
  ASSERT_EQ(c.audit_node_ids_size(), 1);
  EXPECT_EQ(c.audit_node_ids(0), "root");
  // One live contract per target: the second request is refused even though its audit list
  // differs.
  EXPECT_EQ(CreateTrust("east-b", {}, nullptr), pb::ContractOfTargetNodeAlreadyExist);

  // The lambdas read id by reference when the loop calls them, and the rows must stay in order.
  // The after field holds the stored status, which for a refused step equals the previous row's.
  struct Step {
    const char* name;
    std::function<int()> call;
    int code;
    pb::ContractStatus after;
  } steps[] = {
      {"pre-remove before acceptance", [&] { return TrustStep(&Stub::PreRemoveTrustRelation, id); },
       pb::ContractStateAbnormal, pb::PENDING},
      {"accept", [&] { return TrustStep(&Stub::AcceptTrustRelation, id); }, pb::Succeed,
       pb::COMPLETED},
      {"accept twice", [&] { return TrustStep(&Stub::AcceptTrustRelation, id); },
       pb::ContractStateAbnormal, pb::COMPLETED},
      {"reject after acceptance", [&] { return TrustStep(&Stub::RejectTrustRelation, id); },
       pb::ContractStateAbnormal, pb::COMPLETED},
      {"confirm-remove without pre-remove",
       [&] { return TrustStep(&Stub::ConfirmRemoveTrustRelation, id); }, pb::ContractStateAbnormal,
       pb::COMPLETED},
      {"pre-remove", [&] { return TrustStep(&Stub::PreRemoveTrustRelation, id); }, pb::Succeed,
       pb::DELETING},
      {"pre-remove twice", [&] { return TrustStep(&Stub::PreRemoveTrustRelation, id); },
       pb::ContractStateAbnormal, pb::DELETING},
      {"direct removal while deleting", [&] { return TrustStep(&Stub::RemoveTrustRelation, id); },
       pb::ContractStateAbnormal, pb::DELETING},
      {"reject-remove", [&] { return TrustStep(&Stub::RejectRemoveTrustRelation, id); },
       pb::Succeed, pb::COMPLETED},
      {"reject-remove twice", [&] { return TrustStep(&Stub::RejectRemoveTrustRelation, id); },
       pb::ContractStateAbnormal, pb::COMPLETED},
      {"pre-remove again", [&] { return TrustStep(&Stub::PreRemoveTrustRelation, id); },
       pb::Succeed, pb::DELETING},
  };
  // Failures here do not stop the loop, so one wrong step can make later rows fail too; start from
  // the first one reported.
  for (const Step& s : steps) {
    EXPECT_EQ(s.call(), s.code) << s.name;
    EXPECT_EQ(StatusOf(id), s.after) << s.name;
  }
  // The table leaves the contract in DELETING, the state this step requires. Success erases the
  // contract, so later steps on it give ContractNotExists instead of a state error.
  ASSERT_EQ(TrustStep(&Stub::ConfirmRemoveTrustRelation, id), pb::Succeed);
  EXPECT_EQ(TrustStep(&Stub::AcceptTrustRelation, id), pb::ContractNotExists);
  // With the relation gone the node may be trusted again; offline targets start CREATED.
  EXPECT_EQ(CreateTrust("east-b", {}, nullptr), pb::Succeed);
  // This overwrites id, so the remaining steps act on the contract with east-c.
  ASSERT_EQ(CreateTrust("east-c", {}, &id), pb::Succeed);
  EXPECT_EQ(StatusOf(id), pb::CREATED);
  ASSERT_EQ(TrustStep(&Stub::RejectTrustRelation, id), pb::Succeed);
  EXPECT_EQ(StatusOf(id), pb::REJECTED);
  // A REJECTED contract can be removed in one call, without the pre-remove and confirm-remove pair
  // that ended the accepted one.
  ASSERT_EQ(TrustStep(&Stub::RemoveTrustRelation, id), pb::Succeed);
  EXPECT_EQ(TrustStep(&Stub::RemoveTrustRelation, id), pb::ContractNotExists);
}

// Separates the reasons for refusal: "east" is the current node and cannot trust itself, "nowhere"
// is unknown, and "south" exists but is only an applicant.
TEST_F(WorkflowTest, TrustRefusesBadRequests) {
  EXPECT_EQ(CreateTrust("", {}, nullptr), pb::RequestParameterNodeIdIncorrect);
  EXPECT_EQ(CreateTrust("east", {}, nullptr), pb::RequestParameterNodeIdIncorrect);
  EXPECT_EQ(CreateTrust("nowhere", {}, nullptr), pb::NodeNotExists);
  EXPECT_EQ(CreateTrust("south", {}, nullptr), pb::NodeRelationshipNotExist);
  // Audit nodes are checked one by one, so a single unknown id refuses the request even beside a
  // valid one such as "root".
  EXPECT_EQ(CreateTrust("east-b", {"root", "ghost"}, nullptr), pb::NodeNotExists);
  EXPECT_EQ(CreateTrust("north", {}, nullptr),
            pb::ContractOfTargetNodeAlreadyExist);             // PENDING already
  EXPECT_EQ(CreateTrust("west-a", {}, nullptr), pb::Succeed);  // the earlier one was REJECTED
  EXPECT_EQ(TrustStep(&Stub::AcceptTrustRelation, "c-south"),
            pb::RequestParameterContractIdIncorrect);
  EXPECT_EQ(TrustStep(&Stub::PreRemoveTrustRelation, ""), pb::RequestParameterContractIdIncorrect);
  // The older rejected contract is still stored next to the new one for west-a, which is why
  // accepting it gives a state error and not ContractNotExists.
  EXPECT_EQ(TrustStep(&Stub::AcceptTrustRelation, "t-east-west-a"), pb::ContractStateAbnormal);
}

// A known node that cannot go is still a successful answer with can_remove false. Error codes are
// kept for ids that are empty, unknown or outside the tree.
TEST_F(WorkflowTest, CheckRemoveNodeTellsWhichNodesCanGo) {
  struct Case {
    const char* node;
    int code;
    bool can_remove;
  } cases[] = {
      {"east-b", pb::Succeed, true},
      {"east-a", pb::Succeed, false},  // has children
      {"root", pb::Succeed, false},
      {"east", pb::Succeed, false},  // the current node
      {"west", pb::Succeed, false},  // live trust with east
      {"south", pb::NodeRelationshipNotExist, false},
      {"ghost", pb::NodeNotExists, false},
      {"", pb::RequestParameterNodeIdIncorrect, false},
  };
  for (const Case& c : cases) {
    pb::CheckRemoveNodeRequest req;
    req.set_node_id(c.node);
    pb::CheckRemoveNodeResponse resp;
    EXPECT_EQ(SubCode(b.Call(&Stub::CheckRemoveNode, req, &resp)), c.code) << c.node;
    // This is compared for refused calls too, where the response keeps its default of false.
    EXPECT_EQ(resp.can_remove(), c.can_remove) << c.node;
  }
}

// Removal state lives on the connect contract that brought the node in, c-east-b for east-b.
// Pre-remove moves it to DELETING, and rejecting the removal makes a new pre-remove possible.
TEST_F(WorkflowTest, NodeRemovalWorkflowRunsOnTheNodesContract) {
  struct Step {
    const char* name;
    std::function<int()> call;
    int code;
  } steps[] = {
      {"confirm before pre-remove", [&] { return NodeStep(&Stub::ConfirmRemoveNode, "east-b"); },
       pb::ContractStateAbnormal},
      {"reject before pre-remove", [&] { return NodeStep(&Stub::RejectRemoveNode, "east-b"); },
       pb::ContractStateAbnormal},
      {"pre-remove a node with children", [&] { return NodeStep(&Stub::PreRemoveNode, "east-a"); },
       pb::CanNotRemoveNode},
      {"pre-remove", [&] { return NodeStep(&Stub::PreRemoveNode, "east-b"); }, pb::Succeed},
      {"pre-remove twice", [&] { return NodeStep(&Stub::PreRemoveNode, "east-b"); },
       pb::ContractStateAbnormal},
      {"direct removal while pending", [&] { return RemoveNode("east-b", pb::Sync); },
       pb::ContractStateAbnormal},
      {"reject", [&] { return NodeStep(&Stub::RejectRemoveNode, "east-b"); }, pb::Succeed},
      {"pre-remove again", [&] { return NodeStep(&Stub::PreRemoveNode, "east-b"); }, pb::Succeed},
  };
  // The rows run in order and end with a successful pre-remove, so the contract is in DELETING
  // when the confirmation below needs it.
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.code) << s.name;
  EXPECT_EQ(StatusOf("c-east-b"), pb::DELETING);

  // An application to the node being removed can no longer succeed once it is gone.
  std::string application;
  ASSERT_EQ(CreateConnect(Meta("10.70.0.1", ""), Meta("10.20.2.1", ""), &application), pb::Succeed);
  ASSERT_EQ(NodeStep(&Stub::ConfirmRemoveNode, "east-b"), pb::Succeed);
  EXPECT_FALSE(NodeExists("east-b"));
  // The removed node's own contract is erased, while the application someone else made to it is
  // kept and marked FAILED, so the applicant can still look up the outcome.
  EXPECT_EQ(Contract("c-east-b").id(), "");
  EXPECT_EQ(StatusOf(application), pb::FAILED);
  // The node is looked up before its contract's state, so a repeated confirm gives NodeNotExists.
  EXPECT_EQ(NodeStep(&Stub::ConfirmRemoveNode, "east-b"), pb::NodeNotExists);
}

// Sync refuses a node that has children or live trust, whereas Force removes it with everything
// below it. Neither type removes the root or the current node.
TEST_F(WorkflowTest, DirectRemovalHonoursTheRemoveType) {
  EXPECT_EQ(RemoveNode("east-c", 7), pb::RequestParameterIncorrect);
  EXPECT_EQ(RemoveNode("east-a", pb::Sync), pb::CanNotRemoveNode);
  EXPECT_EQ(RemoveNode("root", pb::Force), pb::CanNotRemoveNode);
  EXPECT_EQ(RemoveNode("east", pb::Force), pb::CanNotRemoveNode);
  ASSERT_EQ(RemoveNode("east-c", pb::Sync), pb::Succeed);
  EXPECT_FALSE(NodeExists("east-c"));
  ASSERT_EQ(RemoveNode("east-a", pb::Force), pb::Succeed);
  for (const char* gone : {"east-a", "east-a-1", "east-a-2"})
    EXPECT_FALSE(NodeExists(gone)) << gone;
  // The contracts of descendants go with the forced removal, not just the contract of the node
  // named in the call.
  EXPECT_EQ(Contract("c-east-a-1").id(), "");
  // The list is compared whole: with east-c and east-a gone, east-b must be the only child left
  // under "east".
  EXPECT_EQ(Children(), std::vector<std::string>{"east-b"});
  // A node with live trust goes only by force, taking its trust contracts with it.
  EXPECT_EQ(RemoveNode("west", pb::Sync), pb::CanNotRemoveNode);
  ASSERT_EQ(RemoveNode("west", pb::Force), pb::Succeed);
  EXPECT_EQ(Contract("t-east-west").id(), "");
  EXPECT_FALSE(NodeExists("west-a"));
}

}  // namespace
}  // namespace qel::cascading_dev
