// The firewall table through nf_tables netlink (libnftnl builds the
// messages, libmnl carries them). The rule plan comes from firewall_plan.h;
// this file only encodes it and talks to the kernel.
#include "net/firewall.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include "net/firewall_plan.h"

namespace tq {

namespace {

// A batch page holds several messages; a message may run past the page end
// by up to the overrun before the batch moves on to a new page, so the
// overrun must exceed the largest single message (a rule is a few hundred
// bytes).
constexpr uint32_t kBatchPage = 32768;
constexpr uint32_t kBatchOverrun = 8192;
// Enough for a dump part or an error acknowledgement that quotes a message.
constexpr std::size_t kRecvBuffer = 65536;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
struct BatchFree {
  void operator()(nftnl_batch* b) const { nftnl_batch_free(b); }
};
struct TableFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainFree {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using TablePtr = std::unique_ptr<nftnl_table, TableFree>;
using ChainPtr = std::unique_ptr<nftnl_chain, ChainFree>;
using RulePtr = std::unique_ptr<nftnl_rule, RuleFree>;

Error outOfMemory() { return sysError("build message", ENOMEM); }

// A bound NETLINK_NETFILTER socket, closed when dropped.
struct Conn {
  std::unique_ptr<mnl_socket, SocketCloser> nl;
  uint32_t portid = 0;
  uint32_t seq = 1;
};

Result<Conn> openConn() {
  Conn c;
  c.nl.reset(mnl_socket_open(NETLINK_NETFILTER));
  if (!c.nl) return fail(sysError("open netlink socket", errno));
  if (mnl_socket_bind(c.nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(sysError("bind netlink socket", errno));
  c.portid = mnl_socket_get_portid(c.nl.get());
  return c;
}

TablePtr newTable() {
  TablePtr t(nftnl_table_alloc());
  if (!t) return t;
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(kFirewallTable).c_str());
  return t;
}

// One transaction under construction. Every message asks for an
// acknowledgement and is remembered with its sequence number and a short
// description, so a failure names the step the kernel rejected.
class Transaction {
 public:
  explicit Transaction(Conn& conn) : conn_(conn), batch_(nftnl_batch_alloc(kBatchPage, kBatchOverrun)) {}

  Status begin() {
    if (!batch_) return fail(outOfMemory());
    nftnl_batch_begin(static_cast<char*>(nftnl_batch_buffer(batch_.get())), conn_.seq);
    steps_.push_back({conn_.seq++, "begin transaction"});
    return advance();
  }

  // The header of the next message; fill its payload, then call advance().
  nlmsghdr* next(uint16_t type, uint16_t flags, std::string what) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(static_cast<char*>(nftnl_batch_buffer(batch_.get())), type, NFPROTO_INET,
                                          static_cast<uint16_t>(flags | NLM_F_ACK), conn_.seq);
    steps_.push_back({conn_.seq++, std::move(what)});
    ++acksWanted_;
    return nlh;
  }

  Status advance() {
    if (nftnl_batch_update(batch_.get()) < 0) return fail(outOfMemory());
    return {};
  }

  // Sends the batch and reads every acknowledgement. The kernel handles the
  // whole batch while sendmsg runs and queues all replies before it
  // returns, so reading until the socket is empty sees them all: one
  // acknowledgement per message on success, and the errors (the kernel
  // keeps going after the first one) on failure, after which nothing of the
  // batch took effect.
  Status commit() {
    nftnl_batch_end(static_cast<char*>(nftnl_batch_buffer(batch_.get())), conn_.seq++);
    if (Status s = advance(); !s) return s;

    std::vector<iovec> iov(static_cast<std::size_t>(nftnl_batch_iovec_len(batch_.get())));
    nftnl_batch_iovec(batch_.get(), iov.data(), static_cast<uint32_t>(iov.size()));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof kernel;
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    if (::sendmsg(mnl_socket_get_fd(conn_.nl.get()), &msg, 0) < 0) return fail(sysError("send batch", errno));

    std::vector<char> buf(kRecvBuffer);
    std::set<uint32_t> acked;
    uint32_t failedSeq = 0;
    int failedErrno = 0;
    for (;;) {
      const ssize_t n = ::recv(mnl_socket_get_fd(conn_.nl.get()), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return fail(sysError("read acknowledgements", errno));
      int len = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        // One message at a time: mnl_cb_run stops at the first
        // acknowledgement, and a datagram may carry more than one.
        const int rc = mnl_cb_run(nlh, nlh->nlmsg_len, 0, conn_.portid, nullptr, nullptr);
        if (rc < 0) {
          if (failedErrno == 0 || nlh->nlmsg_seq < failedSeq) {
            failedSeq = nlh->nlmsg_seq;
            failedErrno = errno != 0 ? errno : EPROTO;
          }
        } else if (nlh->nlmsg_type == NLMSG_ERROR) {
          acked.insert(nlh->nlmsg_seq);
        }
      }
    }
    if (failedErrno != 0) return fail(sysError(stepName(failedSeq), failedErrno));
    if (acked.size() != acksWanted_) {
      return fail(errorf("commit: {} of {} messages acknowledged", acked.size(), acksWanted_));
    }
    return {};
  }

 private:
  std::string stepName(uint32_t seq) const {
    for (const auto& [s, what] : steps_) {
      if (s == seq) return what;
    }
    return "commit";
  }

  Conn& conn_;
  std::unique_ptr<nftnl_batch, BatchFree> batch_;
  std::vector<std::pair<uint32_t, std::string>> steps_;
  std::size_t acksWanted_ = 0;
};

uint32_t metaKey(FwMetaKey k) {
  switch (k) {
    case FwMetaKey::IifName: return NFT_META_IIFNAME;
    case FwMetaKey::OifName: return NFT_META_OIFNAME;
    case FwMetaKey::L4Proto: return NFT_META_L4PROTO;
    case FwMetaKey::NfProto: return NFT_META_NFPROTO;
  }
  return NFT_META_IIFNAME;
}

uint32_t hookNum(FwHook h) {
  switch (h) {
    case FwHook::Input: return NF_INET_LOCAL_IN;
    case FwHook::Forward: return NF_INET_FORWARD;
    case FwHook::PostRouting: return NF_INET_POST_ROUTING;
  }
  return NF_INET_LOCAL_IN;
}

// A new libnftnl expression for e; nullptr only when out of memory.
nftnl_expr* encodeExpr(const FwExpr& e) {
  struct Visitor {
    nftnl_expr* operator()(const FwMeta& m) const {
      nftnl_expr* x = nftnl_expr_alloc("meta");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_META_KEY, metaKey(m.key));
      nftnl_expr_set_u32(x, NFTNL_EXPR_META_DREG, NFT_REG_1);
      return x;
    }
    nftnl_expr* operator()(const FwPayload& p) const {
      nftnl_expr* x = nftnl_expr_alloc("payload");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_BASE,
                         p.base == FwPayloadBase::Network ? NFT_PAYLOAD_NETWORK_HEADER : NFT_PAYLOAD_TRANSPORT_HEADER);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_OFFSET, p.offset);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_LEN, p.len);
      return x;
    }
    nftnl_expr* operator()(const FwCtState&) const {
      nftnl_expr* x = nftnl_expr_alloc("ct");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
      nftnl_expr_set_u32(x, NFTNL_EXPR_CT_DREG, NFT_REG_1);
      return x;
    }
    nftnl_expr* operator()(const FwBitwise& b) const {
      nftnl_expr* x = nftnl_expr_alloc("bitwise");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_LEN, static_cast<uint32_t>(b.mask.size()));
      nftnl_expr_set(x, NFTNL_EXPR_BITWISE_MASK, b.mask.data(), static_cast<uint32_t>(b.mask.size()));
      nftnl_expr_set(x, NFTNL_EXPR_BITWISE_XOR, b.xorBytes.data(), static_cast<uint32_t>(b.xorBytes.size()));
      return x;
    }
    nftnl_expr* operator()(const FwCmp& c) const {
      nftnl_expr* x = nftnl_expr_alloc("cmp");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_OP, c.notEqual ? NFT_CMP_NEQ : NFT_CMP_EQ);
      nftnl_expr_set(x, NFTNL_EXPR_CMP_DATA, c.data.data(), static_cast<uint32_t>(c.data.size()));
      return x;
    }
    nftnl_expr* operator()(const FwImmediate& i) const {
      nftnl_expr* x = nftnl_expr_alloc("immediate");
      if (x == nullptr) return x;
      nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
      nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_VERDICT, i.verdict == FwVerdict::Accept ? NF_ACCEPT : NF_DROP);
      return x;
    }
    nftnl_expr* operator()(const FwMasquerade&) const { return nftnl_expr_alloc("masq"); }
  };
  return std::visit(Visitor{}, e);
}

Status addTable(Transaction& tx, uint16_t type, uint16_t flags, std::string what) {
  TablePtr t = newTable();
  if (!t) return fail(outOfMemory());
  nftnl_table_nlmsg_build_payload(tx.next(type, flags, std::move(what)), t.get());
  return tx.advance();
}

Status addChain(Transaction& tx, const FwChain& c) {
  ChainPtr ch(nftnl_chain_alloc());
  if (!ch) return fail(outOfMemory());
  nftnl_chain_set_u32(ch.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  nftnl_chain_set_str(ch.get(), NFTNL_CHAIN_TABLE, std::string(kFirewallTable).c_str());
  nftnl_chain_set_str(ch.get(), NFTNL_CHAIN_NAME, c.name.c_str());
  nftnl_chain_set_str(ch.get(), NFTNL_CHAIN_TYPE, c.type.c_str());
  nftnl_chain_set_u32(ch.get(), NFTNL_CHAIN_HOOKNUM, hookNum(c.hook));
  nftnl_chain_set_s32(ch.get(), NFTNL_CHAIN_PRIO, c.priority);
  nftnl_chain_set_u32(ch.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  nftnl_chain_nlmsg_build_payload(tx.next(NFT_MSG_NEWCHAIN, NLM_F_CREATE, "add chain " + c.name), ch.get());
  return tx.advance();
}

Status addRule(Transaction& tx, const FwRule& r, std::size_t index) {
  RulePtr rule(nftnl_rule_alloc());
  if (!rule) return fail(outOfMemory());
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, std::string(kFirewallTable).c_str());
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, r.chain.c_str());
  for (const FwExpr& e : r.exprs) {
    nftnl_expr* x = encodeExpr(e);
    if (x == nullptr) return fail(outOfMemory());
    nftnl_rule_add_expr(rule.get(), x);  // the rule owns x from here on
  }
  const std::string what = fmt::format("add rule {} to {}", index, r.chain);
  nftnl_rule_nlmsg_build_payload(tx.next(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, what), rule.get());
  return tx.advance();
}

// A DELRULE naming only the table deletes every rule of every chain in it.
Status flushTable(Transaction& tx) {
  RulePtr rule(nftnl_rule_alloc());
  if (!rule) return fail(outOfMemory());
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, std::string(kFirewallTable).c_str());
  nftnl_rule_nlmsg_build_payload(tx.next(NFT_MSG_DELRULE, 0, "flush table"), rule.get());
  return tx.advance();
}

Status buildAndCommit(Conn& conn, const std::vector<FwRule>& rules) {
  Transaction tx(conn);
  if (Status s = tx.begin(); !s) return s;
  if (Status s = addTable(tx, NFT_MSG_NEWTABLE, NLM_F_CREATE, "add table"); !s) return s;
  if (Status s = flushTable(tx); !s) return s;
  for (const FwChain& c : firewallChains()) {
    if (Status s = addChain(tx, c); !s) return s;
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (Status s = addRule(tx, rules[i], i + 1); !s) return s;
  }
  return tx.commit();
}

int collectTable(const nlmsghdr* nlh, void* data) {
  TablePtr t(nftnl_table_alloc());
  if (!t) {
    errno = ENOMEM;
    return MNL_CB_ERROR;
  }
  if (nftnl_table_nlmsg_parse(nlh, t.get()) < 0) {
    errno = EPROTO;
    return MNL_CB_ERROR;
  }
  const char* name = nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME);
  if (name != nullptr && nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY) == NFPROTO_INET) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
  }
  return MNL_CB_OK;
}

// The names of the inet tables. A dump that a concurrent change
// interrupted may be incomplete and is repeated a few times, each time on a
// fresh socket so no leftover part of the earlier dump is read.
Result<std::vector<std::string>> listInetTables() {
  std::vector<char> buf(kRecvBuffer);
  for (int attempt = 1;; ++attempt) {
    Result<Conn> conn = openConn();
    if (!conn) return fail(conn.error());
    const uint32_t seq = conn->seq++;
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_DUMP, seq);
    if (mnl_socket_sendto(conn->nl.get(), nlh, nlh->nlmsg_len) < 0) return fail(sysError("list tables", errno));
    std::vector<std::string> names;
    int rc = MNL_CB_OK;
    while (rc > MNL_CB_STOP) {
      const ssize_t n = mnl_socket_recvfrom(conn->nl.get(), buf.data(), buf.size());
      if (n < 0) return fail(sysError("list tables", errno));
      rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, conn->portid, collectTable, &names);
    }
    if (rc == MNL_CB_STOP) return names;
    if (errno != EINTR || attempt >= 3) return fail(sysError("list tables", errno));
  }
}

}  // namespace

Status applyFirewall(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6,
                     const std::vector<IPPrefix>& lan) {
  Result<std::vector<FwRule>> rules = firewallRules(cfg, uplinkV4, uplinkV6, lan);
  if (!rules) return fail(wrapf(rules.error(), "firewall"));
  Result<Conn> conn = openConn();
  if (!conn) return fail(wrapf(conn.error(), "nftables"));
  if (Status s = buildAndCommit(*conn, *rules); !s) return fail(wrapf(s.error(), "nftables"));
  return {};
}

std::pair<bool, std::string> firewallPresent() {
  Result<std::vector<std::string>> tables = listInetTables();
  if (!tables) return {false, wrapf(tables.error(), "nftables").message()};
  for (const std::string& name : *tables) {
    if (name == kFirewallTable) return {true, fmt::format("table inet {} present", kFirewallTable)};
  }
  return {false, fmt::format("table inet {} missing", kFirewallTable)};
}

Status removeFirewall() {
  if (!firewallPresent().first) return {};
  Result<Conn> conn = openConn();
  if (!conn) return fail(wrapf(conn.error(), "nftables"));
  Transaction tx(*conn);
  Status s = tx.begin();
  if (s) s = addTable(tx, NFT_MSG_DELTABLE, 0, "delete table");
  if (s) s = tx.commit();
  if (!s) return fail(wrapf(s.error(), "nftables"));
  return {};
}

}  // namespace tq
