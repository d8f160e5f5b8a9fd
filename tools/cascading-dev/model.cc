/*
 * Holds a tree of nodes, the contracts between them and a bounded list of invocation records in
 * memory, and answers requests from that state. A request method holds mu_ for its whole run and
 * makes its checks before its changes, so a refused request leaves nodes and contracts as they
 * were. A connect contract goes from CREATED or PENDING over TO_BE_CONFIRMED to COMPLETED, and
 * only the last step puts the applying node into the tree; a trust contract completes with a
 * single accept. Removal is either direct or in two steps, where a contract waits in DELETING
 * until it is confirmed or rejected.
 */
#include "tools/cascading-dev/model.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace qel::cascading_dev {
namespace {

using ::google::protobuf::Timestamp;
using ::google::protobuf::util::TimeUtil;

Timestamp Now() { return TimeUtil::GetCurrentTime(); }

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The generated name function gives an empty string for a number the enum does not define; such a
// status is shown as its number, 99 as "99", so the refusal text has no gap.
std::string StatusName(pb::ContractStatus s) {
  const std::string& name = pb::ContractStatus_Name(s);
  return name.empty() ? std::to_string(static_cast<int>(s)) : name;
}

// Trust states that count as a live relation: a new trust contract towards the
// same node is refused, and the nodes involved can not be removed.
bool IsLiveTrust(pb::ContractStatus s) {
  // DELETING counts because a rejected removal brings the contract back to its earlier status.
  // REJECTED falls to the default, so the same target can be asked again after a refusal.
  switch (s) {
    case pb::CREATED:
    case pb::PENDING:
    case pb::APPROVED:
    case pb::CONFIRMED:
    case pb::COMPLETED:
    case pb::DELETING:
      return true;
    default:
      return false;
  }
}

// Connect applications that still wait for an answer.
bool IsOpenApplication(pb::ContractStatus s) {
  // REJECTED and FAILED are final, so they do not stop a node from applying again. TO_BE_CONFIRMED
  // is still open because the key has yet to be handed back.
  return s == pb::CREATED || s == pb::PENDING || s == pb::APPROVED || s == pb::TO_BE_CONFIRMED;
}

// The whole string must be a number: "80a" stops before the end, an empty string gives an error,
// and "70000" parses but is out of range. Leading zeros pass, so "0080" counts as 80.
bool ValidPort(const std::string& port) {
  int n = 0;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, n);
  return ec == std::errc() && ptr == end && n >= 1 && n <= 65535;
}

// One page of `n` items: offset 0 with limit 0 (or any limit 0) means all from the offset.
Refusal PageOf(const pb::PagingConfig& paging, size_t n, size_t* begin, size_t* end) {
  // The results keep begin <= end <= n, so callers index without more checks. With 5 items, offset
  // 3 and limit 4 give 3 to 5; offset 9 gives 5 to 5, which is an empty page and not a refusal.
  if (paging.offset() < 0 || paging.limit() < 0) {
    return Refuse(pb::RequestParameterIncorrect,
                  "paging offset and limit must not be negative, got offset " +
                      std::to_string(paging.offset()) + " and limit " +
                      std::to_string(paging.limit()));
  }
  *begin = std::min<uint64_t>(static_cast<uint64_t>(paging.offset()), n);
  *end = paging.limit() == 0
             ? n
             : std::min<uint64_t>(*begin + static_cast<uint64_t>(paging.limit()), n);
  return {};
}

// An empty list means that no such filter was set and lets every value through. QueryNodes and
// Matching join their filters with &&, so each further filter can only narrow the result.
template <class List, class Value>
bool Accepts(const List& alternatives, const Value& v) {
  return alternatives.empty() ||
         std::find(alternatives.begin(), alternatives.end(), v) != alternatives.end();
}

}  // namespace

// ResetLocked runs without mu_ here because no other thread can reach the object yet. rng_ is
// seeded once, so a later Reset does not restart the sequence of ids.
Model::Model(const Seed& seed) : rng_(std::random_device{}()) { ResetLocked(seed); }

void Model::Reset(const Seed& seed) {
  std::lock_guard lock(mu_);
  ResetLocked(seed);
}

// Expects mu_ to be held, except during construction. record_bytes_ has to go back to zero
// together with records_, or StoreInvokeRecord would drop records too early. next_seq_ runs on
// across resets, as only the relative order of entries counts.
void Model::ResetLocked(const Seed& seed) {
  current_id_ = seed.current_node_id;
  max_level_ = seed.max_level;
  nodes_.clear();
  contracts_.clear();
  records_.clear();
  record_bytes_ = 0;
  for (const SeedNode& n : seed.nodes) {
    // Seed order becomes seq order, which later decides how siblings are listed. If a seed repeats
    // an id, the later node takes the slot of the earlier one.
    nodes_[n.node.id()] = NodeEntry{n.node, n.in_tree, next_seq_++};
  }
  for (const pb::NodeContract& c : seed.contracts) {
    // COMPLETED is the status to return to for a contract that is seeded as DELETING, since no
    // pre-removal has noted one for it.
    contracts_[c.id()] = ContractEntry{c, pb::COMPLETED, next_seq_++};
  }
}

// Gives a pointer to the stored entry, not to a copy, and null for an unknown id. It may be used
// only while mu_ is held and until that entry is erased. FindContract follows the same rule.
Model::NodeEntry* Model::FindNode(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

Model::ContractEntry* Model::FindContract(const std::string& id) {
  auto it = contracts_.find(id);
  return it == contracts_.end() ? nullptr : &it->second;
}

// Counts the steps up to the root, with the root as level 1: for a chain R, A, C the level of C is
// 3. A node outside the tree has level 0.
int Model::LevelOf(const NodeEntry& entry) const {
  if (!entry.in_tree) return 0;
  int level = 1;
  for (std::string at = entry.node.parent_node_id(); !at.empty(); ++level) {
    auto it = nodes_.find(at);
    // Ends the climb when a parent id is not stored, and also when parents form a ring: a real
    // chain can not be longer than the number of nodes, so a level above that number proves a
    // loop.
    if (it == nodes_.end() || level > static_cast<int>(nodes_.size())) break;
    at = it->second.node.parent_node_id();
  }
  return level;
}

// Works on a copy and fills in the fields that depend on the rest of the model. They are computed
// for each answer, so values for them in a seed have no effect and nothing needs updating when the
// tree changes.
pb::CascadingNode Model::View(const NodeEntry& entry) const {
  pb::CascadingNode node = entry.node;
  node.set_is_current(node.id() == current_id_);
  node.set_is_root(entry.in_tree && node.parent_node_id().empty());
  node.set_level(LevelOf(entry));
  return node;
}

// Looks through all nodes, as an entry knows its parent but not its children. The result is in the
// order the nodes were added; a node that has only applied is left out.
std::vector<const Model::NodeEntry*> Model::ChildrenOf(const std::string& id) const {
  std::vector<const NodeEntry*> out;
  for (const auto& [_, n] : nodes_) {
    if (n.in_tree && n.node.parent_node_id() == id) out.push_back(&n);
  }
  std::sort(out.begin(), out.end(),
            [](const NodeEntry* a, const NodeEntry* b) { return a->seq < b->seq; });
  return out;
}

// Lists the tree level by level: roots first, then their children, then the grandchildren. With A
// and B under R and C under A, the order is R, A, B, C. A node whose chain of parents does not end
// at a root is not reached.
std::vector<const Model::NodeEntry*> Model::TreeOrder() const {
  std::vector<const NodeEntry*> out;
  for (const auto& [_, n] : nodes_) {
    if (n.in_tree && n.node.parent_node_id().empty()) out.push_back(&n);
  }
  // The list serves as the work queue and grows while it is read, so the loop goes by index;
  // push_back may move the elements and would break an iterator. A node has one parent, so it is
  // appended once.
  for (size_t i = 0; i < out.size(); ++i) {
    for (const NodeEntry* child : ChildrenOf(out[i]->node.id())) out.push_back(child);
  }
  return out;
}

// An address takes precedence, and the realm is then ignored; an empty port matches any port. With
// nodes on ports 9000 and 9001 of one address and no port asked for, the one added first wins. A
// meta with neither address nor realm matches nothing.
Model::NodeEntry* Model::FindByMeta(const pb::CascadingNodeMeta& meta) {
  NodeEntry* found = nullptr;
  for (auto& [_, n] : nodes_) {
    const pb::CascadingNodeMeta& m = n.node.meta();
    const bool match =
        !meta.address().empty()
            ? m.address() == meta.address() && (meta.port().empty() || m.port() == meta.port())
            : !meta.realm().empty() && m.realm() == meta.realm();
    if (match && (found == nullptr || n.seq < found->seq)) found = &n;
  }
  return found;
}

// Expects mu_ to be held, since it uses rng_ and reads both maps. It draws again while the id is
// already taken by a node or a contract.
std::string Model::NewId(const std::string& prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    std::string id = prefix;
    uint64_t bits = rng_();
    // Turns the low 48 bits of the draw into 12 hex digits, lowest digit first: bits ending in 2a
    // with prefix "n-" give an id that begins "n-a2".
    for (int i = 0; i < 12; ++i, bits >>= 4) id += kHex[bits & 0xf];
    if (!nodes_.count(id) && !contracts_.count(id)) return id;
  }
}

// ---- nodes ----

Refusal Model::GetCurrentNode(const pb::GetCurrentNodeRequest& req,
                              pb::GetCurrentNodeResponse* resp) {
  std::lock_guard lock(mu_);
  resp->set_node_id(current_id_);
  if (req.details_required()) {
    // If the current id names no stored node, the answer still carries the id and just leaves the
    // detail unset.
    if (const NodeEntry* n = FindNode(current_id_)) *resp->mutable_node_detail() = View(*n);
  }
  return {};
}

Refusal Model::GetNode(const pb::GetNodeRequest& req, pb::GetNodeResponse* resp) {
  std::lock_guard lock(mu_);
  if (req.id().empty() && req.realm().empty()) {
    return Refuse(pb::RequestParameterNodeIdIncorrect, "give a node id or a realm");
  }
  const NodeEntry* found = nullptr;
  if (!req.id().empty()) {
    found = FindNode(req.id());
    // When both id and realm are given, both must fit; a node with the right id in another realm
    // is reported as not existing.
    if (found && !req.realm().empty() && found->node.meta().realm() != req.realm()) found = nullptr;
  } else {
    for (const auto& [_, n] : nodes_) {
      // Several nodes may share a realm. Comparing seq makes the one added first win, whatever
      // order the map is walked in.
      if (n.node.meta().realm() == req.realm() && (found == nullptr || n.seq < found->seq))
        found = &n;
    }
  }
  if (found == nullptr) {
    return Refuse(pb::NodeNotExists,
                  "no node with id " + Quote(req.id()) + " and realm " + Quote(req.realm()));
  }
  *resp->mutable_node() = View(*found);
  return {};
}

Refusal Model::GetCurrentNodeChildrenNodes(const pb::GetCurrentNodeChildrenNodesRequest& req,
                                           pb::GetCurrentNodeChildrenNodesResponse* resp) {
  std::lock_guard lock(mu_);
  const std::vector<const NodeEntry*> children = ChildrenOf(current_id_);
  size_t begin = 0, end = 0;
  if (Refusal r = PageOf(req.paging_config(), children.size(), &begin, &end)) return r;
  for (size_t i = begin; i < end; ++i) {
    const std::string& id = children[i]->node.id();
    resp->add_children_node_ids(id);
    if (req.details_required()) (*resp->mutable_node_details())[id] = View(*children[i]);
  }
  // count is the size of this page and total the size of the whole list: 5 children with offset 3
  // and limit 4 give count 2 and total 5, so a client can tell where the page lies.
  resp->set_count(static_cast<int64_t>(end - begin));
  resp->set_total(static_cast<int64_t>(children.size()));
  return {};
}

Refusal Model::GetNodesOfTrustCurrentNode(const pb::GetNodesOfTrustCurrentNodeRequest& req,
                                          pb::GetNodesOfTrustCurrentNodeResponse* resp) {
  std::lock_guard lock(mu_);
  // A set, because two nodes may trust each other through two contracts, one in each direction,
  // and the other node must still be listed once.
  std::set<std::string> ids;
  for (const auto& [_, c] : contracts_) {
    const pb::NodeContract& k = c.contract;
    if (k.contract_type() != pb::CrossNodeTrust ||
        (k.contract_status() != pb::COMPLETED && k.contract_status() != pb::CONFIRMED)) {
      continue;
    }
    // The current node can stand on either side of the contract; the id collected is that of the
    // other side.
    if (k.source_node_id() == current_id_) ids.insert(k.target_node_id());
    if (k.target_node_id() == current_id_) ids.insert(k.source_node_id());
  }
  std::vector<const NodeEntry*> trusted;
  for (const std::string& id : ids) {
    // A contract may name a node that is not stored, for example from a seed; such an id is
    // skipped and does not count in total.
    if (const NodeEntry* n = FindNode(id)) trusted.push_back(n);
  }
  // The set yields ids in alphabetical order. Sorting by seq gives the order used for children,
  // and the same one on each call, which paging relies on.
  std::sort(trusted.begin(), trusted.end(),
            [](const NodeEntry* a, const NodeEntry* b) { return a->seq < b->seq; });
  size_t begin = 0, end = 0;
  if (Refusal r = PageOf(req.paging_config(), trusted.size(), &begin, &end)) return r;
  for (size_t i = begin; i < end; ++i) {
    resp->add_node_ids(trusted[i]->node.id());
    if (req.details_required())
      (*resp->mutable_node_details())[trusted[i]->node.id()] = View(*trusted[i]);
  }
  resp->set_count(static_cast<int64_t>(end - begin));
  resp->set_total(static_cast<int64_t>(trusted.size()));
  return {};
}

Refusal Model::CountCurrentNodeChildrenNodes(const pb::CountCurrentNodeChildrenNodesRequest&,
                                             pb::CountCurrentNodeChildrenNodesResponse* resp) {
  std::lock_guard lock(mu_);
  resp->set_total(static_cast<int64_t>(ChildrenOf(current_id_).size()));
  return {};
}

Refusal Model::GetCurrentNodeParentNode(const pb::GetCurrentNodeParentNodeRequest&,
                                        pb::GetCurrentNodeParentNodeResponse* resp) {
  std::lock_guard lock(mu_);
  const NodeEntry* current = FindNode(current_id_);
  // Having no parent is a normal answer with an empty list, not a refusal. The same goes for a
  // parent id that names no stored node.
  if (current == nullptr || current->node.parent_node_id().empty()) return {};
  if (const NodeEntry* parent = FindNode(current->node.parent_node_id())) {
    // Seen from the current node, the relation to its parent is the current
    // node's own connect contract; that is the contract a parent row shows.
    pb::CascadingNode* node = resp->add_nodes();
    *node = View(*parent);
    node->set_contract_id(current->node.contract_id());
  }
  return {};
}

Refusal Model::GetNodeTree(const pb::GetNodeTreeRequest&, pb::GetNodeTreeResponse* resp) {
  std::lock_guard lock(mu_);
  for (const NodeEntry* n : TreeOrder()) *resp->add_nodes() = View(*n);
  return {};
}

Refusal Model::GetNodeTreeLevel(const pb::GetNodeTreeLevelRequest&,
                                pb::GetNodeTreeLevelResponse* resp) {
  std::lock_guard lock(mu_);
  int level = 0;
  // The level of the tree is that of its deepest node, so a lone root gives 1 and a tree without
  // nodes gives 0.
  for (const NodeEntry* n : TreeOrder()) level = std::max(level, LevelOf(*n));
  resp->set_level(level);
  return {};
}

Refusal Model::RefreshNodeTree(const pb::RefreshNodeTreeRequest&,
                               pb::RefreshNodeTreeResponse* resp) {
  std::lock_guard lock(mu_);
  // One timestamp is taken for the whole refresh, so all nodes it touches show the same time.
  // Offline nodes keep their last one.
  const Timestamp now = Now();
  for (auto& [_, n] : nodes_) {
    if (n.in_tree && n.node.online_status()) *n.node.mutable_communicate_at() = now;
  }
  for (const NodeEntry* n : TreeOrder()) *resp->add_nodes() = View(*n);
  return {};
}

Refusal Model::QueryNodes(const pb::QueryNodesRequest& req, pb::QueryNodesResponse* resp) {
  std::lock_guard lock(mu_);
  const pb::NodeFilterOption& f = req.filter_option();
  std::vector<const NodeEntry*> found;
  for (const auto& [_, n] : nodes_) {
    // Unlike the tree calls, this also finds nodes outside the tree, which View shows with level
    // 0. An empty string as parent filter matches the nodes that have no parent.
    if (Accepts(f.id_filters(), n.node.id()) &&
        Accepts(f.parent_id_filters(), n.node.parent_node_id())) {
      found.push_back(&n);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const NodeEntry* a, const NodeEntry* b) { return a->seq < b->seq; });
  for (const NodeEntry* n : found) *resp->add_nodes() = View(*n);
  return {};
}

Refusal Model::UpdateNode(const pb::UpdateNodeRequest& req, pb::UpdateNodeResponse* resp) {
  std::lock_guard lock(mu_);
  // An update without a node id is meant for the current node.
  const std::string& id = req.node().id().empty() ? current_id_ : req.node().id();
  NodeEntry* n = FindNode(id);
  if (n == nullptr) return Refuse(pb::NodeNotExists, "node " + Quote(id) + " does not exist");
  const pb::CascadingNodeMeta& m = req.node().meta();
  // The port is checked before the first field is written, so a bad port does not leave a
  // half-changed node.
  if (!m.port().empty() && !ValidPort(m.port())) {
    return Refuse(pb::RequestParameterTargetNodeMetaPortIncorrect,
                  "port " + Quote(m.port()) + " is not 1 to 65535");
  }
  // Empty fields keep their value: an update names only what changes.
  pb::CascadingNodeMeta* meta = n->node.mutable_meta();
  if (!m.address().empty()) meta->set_address(m.address());
  if (!m.name().empty()) meta->set_name(m.name());
  if (!m.port().empty()) meta->set_port(m.port());
  if (!m.realm().empty()) meta->set_realm(m.realm());
  *resp->mutable_node() = View(*n);
  return {};
}

// ---- node removal ----

Refusal Model::MemberForRemoval(const std::string& id, NodeEntry** node) {
  // Shared first step of the removal calls. It tells an empty id, an unknown id and a node outside
  // the tree apart by error code. After a refusal the caller must not use node, which may be null.
  if (id.empty()) return Refuse(pb::RequestParameterNodeIdIncorrect, "node_id is empty");
  *node = FindNode(id);
  if (*node == nullptr) return Refuse(pb::NodeNotExists, "node " + Quote(id) + " does not exist");
  if (!(*node)->in_tree)
    return Refuse(pb::NodeRelationshipNotExist, "node " + Quote(id) + " is not in the tree");
  return {};
}

// Gives the first reason that stands against removing the node, or an empty refusal. It does not
// look at the node's own connect contract; callers that care about its status test it themselves.
// The trust check covers both sides, so being the target of a live trust blocks as well.
Refusal Model::RemovalBlocker(const NodeEntry& node) const {
  const std::string& id = node.node.id();
  if (node.node.parent_node_id().empty())
    return Refuse(pb::CanNotRemoveNode, "the root can not be removed");
  if (id == current_id_)
    return Refuse(pb::CanNotRemoveNode, "the current node can not remove itself");
  if (const size_t n = ChildrenOf(id).size()) {
    return Refuse(pb::CanNotRemoveNode,
                  "node " + Quote(id) + " still has " + std::to_string(n) + " child nodes");
  }
  for (const auto& [_, c] : contracts_) {
    const pb::NodeContract& k = c.contract;
    if (k.contract_type() == pb::CrossNodeTrust && IsLiveTrust(k.contract_status()) &&
        (k.source_node_id() == id || k.target_node_id() == id)) {
      return Refuse(pb::CanNotRemoveNode,
                    "node " + Quote(id) + " still has trust contract " + Quote(k.id()));
    }
  }
  return {};
}

void Model::RemoveMembers(const std::vector<std::string>& ids) {
  // The caller must have settled that these nodes may go, since nothing is checked here. The set
  // makes the lookup for each contract quick and covers contracts between two leaving nodes.
  const std::set<std::string> gone(ids.begin(), ids.end());
  const Timestamp now = Now();
  for (auto it = contracts_.begin(); it != contracts_.end();) {
    pb::NodeContract& k = it->second.contract;
    const bool source_gone = gone.count(k.source_node_id()) > 0;
    const bool target_gone = gone.count(k.target_node_id()) > 0;
    if (!source_gone && !target_gone) {
      ++it;
    } else if (!source_gone && k.contract_type() == pb::ConnectToParentNode &&
               IsOpenApplication(k.contract_status())) {
      // The applicant keeps its application as history: it can no longer succeed.
      k.set_contract_status(pb::FAILED);
      *k.mutable_finish_at() = now;
      ++it;
    } else {
      // Erased are contracts whose source leaves, and trust or finished connect contracts whose
      // target leaves. For example, removing B drops its own contract with its parent and a trust
      // from A to B, while a PENDING application from X to B stays as FAILED.
      it = contracts_.erase(it);
    }
  }
  // From here on, pointers to these entries that a caller got from FindNode are dead.
  for (const std::string& id : ids) nodes_.erase(id);
}

Refusal Model::CheckRemoveNode(const pb::CheckRemoveNodeRequest& req,
                               pb::CheckRemoveNodeResponse* resp) {
  std::lock_guard lock(mu_);
  NodeEntry* node = nullptr;
  if (Refusal r = MemberForRemoval(req.node_id(), &node)) return r;
  // A blocker is an answer here, given as false. Only an empty or unknown id or a node outside the
  // tree makes the call itself fail.
  resp->set_can_remove(RemovalBlocker(*node).ok());
  return {};
}

// Sync removes a single node and obeys the blockers. Force takes the node with everything below it
// and overrides child nodes, trust contracts and a removal that awaits confirmation, but spares
// the root and the current node.
Refusal Model::RemoveNode(const pb::RemoveNodeRequest& req, pb::RemoveNodeResponse*) {
  std::lock_guard lock(mu_);
  if (req.removetype() != pb::Sync && req.removetype() != pb::Force) {
    return Refuse(pb::RequestParameterIncorrect,
                  "removeType " + std::to_string(req.removetype()) + " is not Sync or Force");
  }
  NodeEntry* node = nullptr;
  if (Refusal r = MemberForRemoval(req.node_id(), &node)) return r;
  const std::string id = node->node.id();
  if (req.removetype() == pb::Force) {
    if (node->node.parent_node_id().empty())
      return Refuse(pb::CanNotRemoveNode, "the root can not be removed");
    std::vector<std::string> subtree{id};
    // Collects the subtree level by level in a list that grows while it is read, so the loop goes
    // by index. For A with child B and grandchild C it ends as A, B, C.
    for (size_t i = 0; i < subtree.size(); ++i) {
      for (const NodeEntry* child : ChildrenOf(subtree[i])) subtree.push_back(child->node.id());
    }
    // Tests the whole subtree, because the current node may sit far below the node named in the
    // request.
    if (std::find(subtree.begin(), subtree.end(), current_id_) != subtree.end()) {
      return Refuse(pb::CanNotRemoveNode, "the current node can not remove itself");
    }
    RemoveMembers(subtree);
    return {};
  }
  if (Refusal r = RemovalBlocker(*node)) return r;
  // After PreRemoveNode the decision lies with ConfirmRemoveNode or RejectRemoveNode, so a direct
  // Sync removal may not overtake it. A node without a stored contract passes this test.
  if (const ContractEntry* c = FindContract(node->node.contract_id());
      c != nullptr && c->contract.contract_status() == pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal, "the removal of node " + Quote(id) +
                                                 " awaits confirmation; confirm or reject it");
  }
  RemoveMembers({id});
  return {};
}

// First of two steps: it only marks the node's contract with its parent, and the node stays in the
// tree until ConfirmRemoveNode. A node without such a contract is refused, as there is nothing to
// carry the mark.
Refusal Model::PreRemoveNode(const pb::PreRemoveNodeRequest& req, pb::PreRemoveNodeResponse*) {
  std::lock_guard lock(mu_);
  NodeEntry* node = nullptr;
  if (Refusal r = MemberForRemoval(req.node_id(), &node)) return r;
  if (Refusal r = RemovalBlocker(*node)) return r;
  ContractEntry* c = FindContract(node->node.contract_id());
  if (c == nullptr) {
    return Refuse(pb::ContractNotExists,
                  "node " + Quote(req.node_id()) + " has no contract with its parent");
  }
  const pb::ContractStatus s = c->contract.contract_status();
  // This also refuses a second pre-removal. Without it, DELETING would be noted as the earlier
  // status and a rejection could not lead back.
  if (s != pb::COMPLETED && s != pb::CONFIRMED) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(c->contract.id()) + " of node " + Quote(req.node_id()) +
                      " is " + StatusName(s) +
                      "; only a COMPLETED or CONFIRMED node can be pre-removed");
  }
  // Must be noted before the status is overwritten; RejectRemoveNode restores it, so CONFIRMED
  // comes back as CONFIRMED and not as COMPLETED.
  c->before_deleting = s;
  c->contract.set_contract_status(pb::DELETING);
  return {};
}

Refusal Model::ConfirmRemoveNode(const pb::ConfirmRemoveNodeRequest& req,
                                 pb::ConfirmRemoveNodeResponse*) {
  std::lock_guard lock(mu_);
  NodeEntry* node = nullptr;
  if (Refusal r = MemberForRemoval(req.node_id(), &node)) return r;
  const ContractEntry* c = FindContract(node->node.contract_id());
  if (c == nullptr || c->contract.contract_status() != pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal,
                  "node " + Quote(req.node_id()) + " has no removal awaiting confirmation");
  }
  // Checked again because the lock was free since PreRemoveNode: a child may have joined or a
  // trust contract may have been made in the meantime.
  if (Refusal r = RemovalBlocker(*node)) return r;
  RemoveMembers({req.node_id()});
  return {};
}

Refusal Model::RejectRemoveNode(const pb::RejectRemoveNodeRequest& req,
                                pb::RejectRemoveNodeResponse*) {
  std::lock_guard lock(mu_);
  NodeEntry* node = nullptr;
  if (Refusal r = MemberForRemoval(req.node_id(), &node)) return r;
  ContractEntry* c = FindContract(node->node.contract_id());
  if (c == nullptr || c->contract.contract_status() != pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal,
                  "node " + Quote(req.node_id()) + " has no removal awaiting confirmation");
  }
  // Puts back the status noted by PreRemoveNode, after which the node can be removed or
  // pre-removed again.
  c->contract.set_contract_status(c->before_deleting);
  return {};
}

// ---- contracts ----

Refusal Model::ContractForStep(const std::string& id, pb::ContractType type,
                               ContractEntry** contract) {
  // Shared first step of the calls that move a contract on. The type check keeps a trust contract
  // id out of the connect calls and the reverse, although both kinds live in one map. After a
  // refusal the caller must not use contract.
  if (id.empty()) return Refuse(pb::RequestParameterContractIdIncorrect, "contract_id is empty");
  *contract = FindContract(id);
  if (*contract == nullptr)
    return Refuse(pb::ContractNotExists, "contract " + Quote(id) + " does not exist");
  if ((*contract)->contract.contract_type() != type) {
    return Refuse(pb::RequestParameterContractIdIncorrect,
                  "contract " + Quote(id) + " is not a " +
                      (type == pb::CrossNodeTrust ? "trust" : "connect-to-parent") + " contract");
  }
  return {};
}

// Files an application to join the tree under the target. The applicant is the node that
// source_meta describes or, without one, the current node. An applicant not yet known is stored as
// a node outside the tree, but only after the last check, so a refusal leaves no stray node.
Refusal Model::CreateConnectToParentNode(const pb::CreateConnectToParentNodeRequest& req,
                                         pb::CreateConnectToParentNodeResponse* resp) {
  std::lock_guard lock(mu_);
  const pb::CascadingNodeMeta& tm = req.target_meta();
  const pb::CascadingNodeMeta& sm = req.source_meta();
  if (tm.address().empty() && tm.realm().empty()) {
    return Refuse(pb::RequestParameterTargetNodeMetaAddressIncorrect,
                  "target_meta needs an address or a realm");
  }
  if (!tm.port().empty() && !ValidPort(tm.port())) {
    return Refuse(pb::RequestParameterTargetNodeMetaPortIncorrect,
                  "target port " + Quote(tm.port()) + " is not 1 to 65535");
  }
  // A single filled field means that the caller describes a source, and then an address or realm
  // is required; otherwise the source could not be looked up.
  const bool source_given =
      !sm.address().empty() || !sm.name().empty() || !sm.port().empty() || !sm.realm().empty();
  if (source_given && !sm.port().empty() && !ValidPort(sm.port())) {
    return Refuse(pb::RequestParameterIncorrect,
                  "source port " + Quote(sm.port()) + " is not 1 to 65535");
  }
  if (source_given && sm.address().empty() && sm.realm().empty()) {
    return Refuse(pb::RequestParameterIncorrect, "source_meta needs an address or a realm");
  }
  const NodeEntry* target = FindByMeta(tm);
  // A node that has itself only applied can not take in others, so it is reported like one that
  // does not answer.
  if (target == nullptr || !target->in_tree) {
    return Refuse(pb::ConnectToTargetNodeUnreachable,
                  "no node of the tree answers at " +
                      Quote(tm.address().empty() ? tm.realm() : tm.address() + ":" + tm.port()));
  }
  // No source meta: the current node applies for itself.
  const NodeEntry* source = source_given ? FindByMeta(sm) : FindNode(current_id_);
  // These checks need a known node; a source that is not stored yet can have neither a place in
  // the tree nor an application.
  if (source != nullptr) {
    const std::string& sid = source->node.id();
    if (sid == target->node.id())
      return Refuse(pb::RequestParameterIncorrect, "a node can not apply to itself");
    if (source->in_tree) {
      return Refuse(pb::ContractAlreadyExist,
                    "node " + Quote(sid) + " already belongs to the tree");
    }
    // A node may have one open application at a time. The error code tells whether the open one
    // goes to the same target or to another.
    for (const auto& [_, c] : contracts_) {
      const pb::NodeContract& k = c.contract;
      if (k.contract_type() != pb::ConnectToParentNode || k.source_node_id() != sid ||
          !IsOpenApplication(k.contract_status())) {
        continue;
      }
      if (k.target_node_id() == target->node.id()) {
        return Refuse(pb::ContractOfTargetNodeAlreadyExist,
                      "node " + Quote(sid) + " already applied to " + Quote(k.target_node_id()) +
                          " with " + Quote(k.id()));
      }
      return Refuse(pb::ContractAlreadyExist,
                    "node " + Quote(sid) + " already applied with " + Quote(k.id()));
    }
  }
  // The applicant would sit one level below the target. With max_level_ 3, a target at level 2
  // gives 3 and passes, while one at level 3 gives 4 and is refused.
  if (LevelOf(*target) + 1 > max_level_) {
    return Refuse(pb::NodeTreeLevelReachUpperLimit,
                  "node " + Quote(target->node.id()) + " is at level " +
                      std::to_string(LevelOf(*target)) + " of at most " +
                      std::to_string(max_level_));
  }
  const Timestamp now = Now();
  std::string source_id;
  if (source != nullptr) {
    source_id = source->node.id();
  } else {
    NodeEntry applicant;
    // The id is kept in its own variable because the contract needs it after applicant has been
    // moved into the map.
    source_id = NewId("n-");
    applicant.node.set_id(source_id);
    *applicant.node.mutable_meta() = sm;
    applicant.node.set_online_status(true);
    *applicant.node.mutable_create_at() = now;
    *applicant.node.mutable_communicate_at() = now;
    applicant.in_tree = false;
    applicant.seq = next_seq_++;
    // target is read again below, so nodes_ must be a container that leaves its other elements in
    // place on insertion.
    nodes_[source_id] = std::move(applicant);
  }
  ContractEntry entry;
  pb::NodeContract& k = entry.contract;
  k.set_id(NewId("c-"));
  k.set_source_node_id(source_id);
  k.set_target_node_id(target->node.id());
  *k.mutable_target_node_meta() = target->node.meta();
  k.set_contract_type(pb::ConnectToParentNode);
  // PENDING when the target is online, CREATED when it is not. The accept and reject calls take
  // both.
  k.set_contract_status(target->node.online_status() ? pb::PENDING : pb::CREATED);
  k.set_apply_message(req.apply_message());
  *k.mutable_create_at() = now;
  entry.seq = next_seq_++;
  // k refers into entry, so the id is copied to the response before entry is moved into the map.
  resp->set_contract_id(k.id());
  contracts_[k.id()] = std::move(entry);
  return {};
}

Refusal Model::AcceptConnectToParentNodeContract(
    const pb::AcceptConnectToParentNodeContractRequest& req,
    pb::AcceptConnectToParentNodeContractResponse* resp) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::ConnectToParentNode, &c)) return r;
  pb::NodeContract& k = c->contract;
  // A second accept is refused here; it would replace the key that the applicant was given for
  // ConfirmConnectToParentNodeContract.
  if (k.contract_status() != pb::CREATED && k.contract_status() != pb::PENDING) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(k.id()) + " is " + StatusName(k.contract_status()) +
                      "; only a CREATED or PENDING contract can be accepted");
  }
  std::string key(32, '\0');
  // Fills the 32 bytes one by one with the low byte of a new draw. The result is raw binary and
  // may contain zero bytes, so it must be handled by length.
  for (char& b : key) b = static_cast<char>(rng_() & 0xff);
  k.set_accept_public_key(key);
  k.set_target_public_key(key);
  k.set_accept_message(req.accept_message());
  // The node is not in the tree yet; that waits for the confirmation with the key returned here.
  k.set_contract_status(pb::TO_BE_CONFIRMED);
  *k.mutable_approved_at() = Now();
  resp->set_public_key(key);
  return {};
}

// Last step of joining: the caller hands back the key from the accept call, and the source node
// moves into the tree below the target.
Refusal Model::ConfirmConnectToParentNodeContract(
    const pb::ConfirmConnectToParentNodeContractRequest& req,
    pb::ConfirmConnectToParentNodeContractResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::ConnectToParentNode, &c)) return r;
  pb::NodeContract& k = c->contract;
  if (k.contract_status() != pb::TO_BE_CONFIRMED) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(k.id()) + " is " + StatusName(k.contract_status()) +
                      "; only a TO_BE_CONFIRMED contract can be confirmed");
  }
  if (req.public_key().empty())
    return Refuse(pb::RequestParameterPublicKeyRequired, "public_key is empty");
  // A wrong key changes nothing, so the contract stays TO_BE_CONFIRMED and the call can be
  // repeated with the right one.
  if (req.public_key() != k.accept_public_key()) {
    return Refuse(pb::PublicKeyVerifyError, "public_key is not the key given when contract " +
                                                Quote(k.id()) + " was accepted");
  }
  NodeEntry* source = FindNode(k.source_node_id());
  const NodeEntry* target = FindNode(k.target_node_id());
  // Nodes and depth are checked here as well because a contract from a seed has not passed the
  // checks of CreateConnectToParentNode.
  if (source == nullptr || target == nullptr || !target->in_tree) {
    return Refuse(pb::NodeNotExists, "a node of contract " + Quote(k.id()) + " has left the tree");
  }
  if (source->in_tree) {
    return Refuse(pb::ContractAlreadyExist,
                  "node " + Quote(source->node.id()) + " already belongs to the tree");
  }
  if (LevelOf(*target) + 1 > max_level_) {
    return Refuse(pb::NodeTreeLevelReachUpperLimit,
                  "node " + Quote(target->node.id()) + " is at level " +
                      std::to_string(LevelOf(*target)) + " of at most " +
                      std::to_string(max_level_));
  }
  const Timestamp now = Now();
  // The parent id and in_tree belong together: ChildrenOf and LevelOf need both to place the node.
  // The contract id is what the removal calls use later to find this contract.
  source->in_tree = true;
  source->node.set_parent_node_id(target->node.id());
  source->node.set_contract_id(k.id());
  *source->node.mutable_communicate_at() = now;
  k.set_contract_status(pb::COMPLETED);
  *k.mutable_confirm_at() = now;
  *k.mutable_finish_at() = now;
  return {};
}

Refusal Model::RejectConnectToParentNodeContract(
    const pb::RejectConnectToParentNodeContractRequest& req,
    pb::RejectConnectToParentNodeContractResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::ConnectToParentNode, &c)) return r;
  pb::NodeContract& k = c->contract;
  // This works even after an accept, as long as the key has not been confirmed. The applicant
  // remains stored outside the tree and may apply again, since REJECTED is not an open status.
  if (!IsOpenApplication(k.contract_status())) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(k.id()) + " is " + StatusName(k.contract_status()) +
                      "; only a contract awaiting an answer can be rejected");
  }
  k.set_contract_status(pb::REJECTED);
  k.set_reject_message(req.reject_message());
  *k.mutable_finish_at() = Now();
  return {};
}

Refusal Model::CreateTrustRelation(const pb::CreateTrustRelationRequest& req,
                                   pb::CreateTrustRelationResponse* resp) {
  std::lock_guard lock(mu_);
  if (req.node_id().empty()) return Refuse(pb::RequestParameterNodeIdIncorrect, "node_id is empty");
  if (req.node_id() == current_id_)
    return Refuse(pb::RequestParameterNodeIdIncorrect, "a node can not trust itself");
  const NodeEntry* target = FindNode(req.node_id());
  if (target == nullptr)
    return Refuse(pb::NodeNotExists, "node " + Quote(req.node_id()) + " does not exist");
  if (!target->in_tree)
    return Refuse(pb::NodeRelationshipNotExist,
                  "node " + Quote(req.node_id()) + " is not in the tree");
  // An audit node only has to be stored; it need not be in the tree.
  for (const std::string& audit : req.audit_node_ids()) {
    if (FindNode(audit) == nullptr)
      return Refuse(pb::NodeNotExists, "audit node " + Quote(audit) + " does not exist");
  }
  // Only trust in the same direction stands in the way. If B already trusts the current node A,
  // then A can still ask for trust in B; a live contract from A to B refuses a second one.
  for (const auto& [_, c] : contracts_) {
    const pb::NodeContract& k = c.contract;
    if (k.contract_type() == pb::CrossNodeTrust && k.source_node_id() == current_id_ &&
        k.target_node_id() == req.node_id() && IsLiveTrust(k.contract_status())) {
      return Refuse(pb::ContractOfTargetNodeAlreadyExist,
                    "trust contract " + Quote(k.id()) + " towards " + Quote(req.node_id()) +
                        " is " + StatusName(k.contract_status()));
    }
  }
  ContractEntry entry;
  pb::NodeContract& k = entry.contract;
  k.set_id(NewId("t-"));
  k.set_source_node_id(current_id_);
  k.set_target_node_id(req.node_id());
  *k.mutable_audit_node_ids() = req.audit_node_ids();
  *k.mutable_target_node_meta() = target->node.meta();
  k.set_contract_type(pb::CrossNodeTrust);
  // Follows the rule of connect contracts: PENDING for an online target, else CREATED.
  k.set_contract_status(target->node.online_status() ? pb::PENDING : pb::CREATED);
  k.set_apply_message(req.apply_message());
  *k.mutable_create_at() = Now();
  entry.seq = next_seq_++;
  // Copied before the move for the same reason as in CreateConnectToParentNode: k refers into
  // entry.
  resp->set_contract_id(k.id());
  contracts_[k.id()] = std::move(entry);
  return {};
}

Refusal Model::AcceptTrustRelation(const pb::AcceptTrustRelationRequest& req,
                                   pb::AcceptTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  pb::NodeContract& k = c->contract;
  if (k.contract_status() != pb::CREATED && k.contract_status() != pb::PENDING) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(k.id()) + " is " + StatusName(k.contract_status()) +
                      "; only a CREATED or PENDING contract can be accepted");
  }
  const Timestamp now = Now();
  // Trust needs no key and no confirmation, so accepting completes it at once, and approval and
  // confirmation carry the same time.
  k.set_contract_status(pb::COMPLETED);
  k.set_accept_message(req.accept_message());
  *k.mutable_approved_at() = now;
  *k.mutable_confirm_at() = now;
  return {};
}

Refusal Model::RejectTrustRelation(const pb::RejectTrustRelationRequest& req,
                                   pb::RejectTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  pb::NodeContract& k = c->contract;
  if (k.contract_status() != pb::CREATED && k.contract_status() != pb::PENDING) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(k.id()) + " is " + StatusName(k.contract_status()) +
                      "; only a CREATED or PENDING contract can be rejected");
  }
  // The contract stays in the list as history. It is no longer live, so it neither blocks a new
  // trust contract nor the removal of its nodes.
  k.set_contract_status(pb::REJECTED);
  k.set_reject_message(req.reject_message());
  *k.mutable_finish_at() = Now();
  return {};
}

Refusal Model::PreRemoveTrustRelation(const pb::PreRemoveTrustRelationRequest& req,
                                      pb::PreRemoveTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  const pb::ContractStatus s = c->contract.contract_status();
  // A contract that is still CREATED or PENDING is answered with accept or reject instead.
  // DELETING is refused so that the status noted below is not overwritten.
  if (s != pb::APPROVED && s != pb::CONFIRMED && s != pb::COMPLETED) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(req.contract_id()) + " is " + StatusName(s) +
                      "; only an APPROVED, CONFIRMED or COMPLETED contract can be pre-removed");
  }
  // Kept for RejectRemoveTrustRelation, so an APPROVED contract returns to APPROVED. Until then
  // the contract still counts as live and blocks the removal of its nodes.
  c->before_deleting = s;
  c->contract.set_contract_status(pb::DELETING);
  return {};
}

Refusal Model::ConfirmRemoveTrustRelation(const pb::ConfirmRemoveTrustRelationRequest& req,
                                          pb::ConfirmRemoveTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  if (c->contract.contract_status() != pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(req.contract_id()) + " is " +
                      StatusName(c->contract.contract_status()) +
                      "; only a DELETING contract can be confirmed removed");
  }
  // The entry goes for good, leaving no history, and c is dead afterwards. The nodes themselves
  // are untouched.
  contracts_.erase(req.contract_id());
  return {};
}

Refusal Model::RejectRemoveTrustRelation(const pb::RejectRemoveTrustRelationRequest& req,
                                         pb::RejectRemoveTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  if (c->contract.contract_status() != pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal,
                  "contract " + Quote(req.contract_id()) + " is " +
                      StatusName(c->contract.contract_status()) +
                      "; only a DELETING contract can have its removal rejected");
  }
  // Undoes PreRemoveTrustRelation by restoring the status that it noted.
  c->contract.set_contract_status(c->before_deleting);
  return {};
}

Refusal Model::RemoveTrustRelation(const pb::RemoveTrustRelationRequest& req,
                                   pb::RemoveTrustRelationResponse*) {
  std::lock_guard lock(mu_);
  ContractEntry* c = nullptr;
  if (Refusal r = ContractForStep(req.contract_id(), pb::CrossNodeTrust, &c)) return r;
  // Direct removal takes any other status, even PENDING or REJECTED, but may not overtake a
  // two-step removal that has begun.
  if (c->contract.contract_status() == pb::DELETING) {
    return Refuse(pb::ContractStateAbnormal, "the removal of contract " + Quote(req.contract_id()) +
                                                 " awaits confirmation; confirm or reject it");
  }
  contracts_.erase(req.contract_id());
  return {};
}

Refusal Model::GetContract(const pb::GetContractRequest& req, pb::GetContractResponse* resp) {
  std::lock_guard lock(mu_);
  if (req.contract_id().empty())
    return Refuse(pb::RequestParameterContractIdIncorrect, "contract_id is empty");
  const ContractEntry* c = FindContract(req.contract_id());
  if (c == nullptr)
    return Refuse(pb::ContractNotExists,
                  "contract " + Quote(req.contract_id()) + " does not exist");
  *resp->mutable_contract() = c->contract;
  return {};
}

// Shared by QueryContracts and CountContracts, so the count agrees with the list for the same
// filter. The pointers lead into contracts_ and are good only while the caller holds mu_.
std::vector<const Model::ContractEntry*> Model::Matching(const pb::ContractFilterOption& f) const {
  std::vector<const ContractEntry*> out;
  for (const auto& [_, c] : contracts_) {
    const pb::NodeContract& k = c.contract;
    // One audit node in the filter is enough. The empty filter needs its own test: any_of over a
    // contract without audit nodes is false, which would hide that contract even when nothing is
    // filtered.
    const bool audit_ok =
        f.audit_node_filters().empty() ||
        std::any_of(k.audit_node_ids().begin(), k.audit_node_ids().end(),
                    [&](const std::string& a) { return Accepts(f.audit_node_filters(), a); });
    if (Accepts(f.status_filters(), static_cast<int>(k.contract_status())) &&
        Accepts(f.type_filters(), static_cast<int>(k.contract_type())) &&
        Accepts(f.source_node_filters(), k.source_node_id()) &&
        Accepts(f.target_node_filters(), k.target_node_id()) &&
        Accepts(f.contract_id_filters(), k.id()) && audit_ok) {
      out.push_back(&c);
    }
  }
  // Newest first, as contract lists are read.
  std::sort(out.begin(), out.end(), [](const ContractEntry* a, const ContractEntry* b) {
    const auto& ta = a->contract.create_at();
    const auto& tb = b->contract.create_at();
    if (ta.seconds() != tb.seconds()) return ta.seconds() > tb.seconds();
    if (ta.nanos() != tb.nanos()) return ta.nanos() > tb.nanos();
    // Seeded contracts may share a creation time. The later entry then comes first, which keeps
    // the order fixed and pages from overlapping.
    return a->seq > b->seq;
  });
  return out;
}

Refusal Model::QueryContracts(const pb::QueryContractsRequest& req,
                              pb::QueryContractsResponse* resp) {
  std::lock_guard lock(mu_);
  const std::vector<const ContractEntry*> found = Matching(req.filter_option());
  size_t begin = 0, end = 0;
  if (Refusal r = PageOf(req.paging_config(), found.size(), &begin, &end)) return r;
  for (size_t i = begin; i < end; ++i) *resp->add_contracts() = found[i]->contract;
  // total counts all matches and count those on this page, so 7 matches with limit 3 and offset 6
  // give total 7 and count 1.
  resp->set_total(static_cast<int64_t>(found.size()));
  resp->set_count(static_cast<int64_t>(end - begin));
  return {};
}

Refusal Model::CountContracts(const pb::CountContractsRequest& req,
                              pb::CountContractsResponse* resp) {
  std::lock_guard lock(mu_);
  resp->set_total(static_cast<int64_t>(Matching(req.filter_option()).size()));
  return {};
}

// ---- invocation records ----

std::string Model::CurrentNodeId() const {
  // Gives a copy, as the string itself may change with a Reset once the lock is free.
  std::lock_guard lock(mu_);
  return current_id_;
}

bool Model::IsMember(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  // An applicant is stored but no member, so finding the id is not enough.
  auto it = nodes_.find(node_id);
  return it != nodes_.end() && it->second.in_tree;
}

std::string Model::NewInvokeId() {
  std::lock_guard lock(mu_);
  // Takes the lock that NewId expects; code in this class that already holds mu_ calls NewId
  // directly.
  return NewId("i-");
}

void Model::StoreInvokeRecord(pb::InvokeRecord record) {
  std::lock_guard lock(mu_);
  // The size is added before the move, which may leave record empty. Records are not changed while
  // stored, so the same size is subtracted when one is dropped.
  record_bytes_ += record.ByteSizeLong();
  records_.push_back(std::move(record));
  // Drops the oldest records until both limits hold, but keeps the newest one even if it alone is
  // over the byte limit. With two small records stored, a third one larger than kRecordBytesLimit
  // pushes both out and stays alone.
  while (records_.size() > 1 &&
         (records_.size() > kRecordLimit || record_bytes_ > kRecordBytesLimit)) {
    record_bytes_ -= records_.front().ByteSizeLong();
    records_.pop_front();
  }
}

Refusal Model::QueryInvokeNodeServiceRecords(const pb::QueryInvokeNodeServiceRecordsRequest& req,
                                             pb::QueryInvokeNodeServiceRecordsResponse* resp) {
  std::lock_guard lock(mu_);
  std::vector<const pb::InvokeRecord*> found;
  // New records are appended at the back, so walking backwards lists the newest first without
  // sorting. An empty node_id matches the records of all targets.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (req.node_id().empty() || it->target_node_id() == req.node_id()) found.push_back(&*it);
  }
  size_t begin = 0, end = 0;
  if (Refusal r = PageOf(req.paging_config(), found.size(), &begin, &end)) return r;
  for (size_t i = begin; i < end; ++i) *resp->add_records() = *found[i];
  resp->set_total(static_cast<int64_t>(found.size()));
  return {};
}

Refusal Model::GetInvokeNodeServiceRecords(const pb::GetInvokeNodeServiceRecordRequest& req,
                                           pb::GetInvokeNodeServiceRecordResponse* resp) {
  std::lock_guard lock(mu_);
  if (req.invoke_id().empty()) return Refuse(pb::RequestParameterIncorrect, "invoke_id is empty");
  for (const pb::InvokeRecord& r : records_) {
    if (r.invoke_id() == req.invoke_id()) {
      *resp->mutable_invoke_record() = r;
      return {};
    }
  }
  // Also the answer for an invocation that was recorded once but has been dropped by the limits or
  // by a Reset.
  return Refuse(pb::InvokeNodeServiceRecordNotExists,
                "invocation " + Quote(req.invoke_id()) + " is not recorded");
}

}  // namespace qel::cascading_dev
