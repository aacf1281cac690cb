/*
 * Runs one verified request: RunOp checks the grant against the configuration and its op list,
 * resolves the account's identity through ResolveIdentity, builds the worker's request line,
 * provisions the cache, trash and uploads folders, and hands a job to the spawner, returning the
 * worker's response line. ResolveIdentity takes the uid, primary gid and member groups from the
 * user and group databases and refuses group 0 before privdrop::Validate sees the identity. Every
 * refusal comes before any folder is provisioned or a worker is spawned, so a refused request
 * leaves nothing behind.
 */
#include "service/runop.h"

#include <algorithm>
#include <vector>

#include "jsonw/jsonw.h"
#include "service/ensurecache.h"
#include "service/ensuretrash.h"
#include "service/ensureuploads.h"

namespace service {
namespace {

// Builds the line the worker reads with DecodeRequest. An empty args string adds no "args" key,
// which the worker reads as empty arguments. Raw splices args in as JSON text; when it rejects
// them, the op is refused here and no worker starts.
error::Result<std::string> workerRequest(std::string_view op, std::string_view args) {
  jsonw::Writer w;
  w.BeginObject().Member("op", op);
  if (!args.empty()) {
    w.Key("args");
    if (!w.Raw(args)) return error::Error::Plain("service: the op arguments are not valid JSON");
  }
  w.EndObject();
  return std::move(w).Take();
}

// Reached from ResolveIdentity's final loop, which parses the primary gid and the member groups
// alike, so it covers both.
error::Error groupZero(std::string_view name) {
  return error::Error::Plain("service: account " + error::Quote(name) +
                             " is a member of group 0; refusing to spawn a worker for it");
}

}  // namespace

error::Result<std::string> RunOp(const Dispatch& d, const ctx::Context& c, const ops::Grant* grant,
                                 std::string_view op, std::string_view args, payload::Reader& in,
                                 payload::Starter& out) {
  // A null grant or an unconfigured dispatch is refused before anything is looked up or created.
  if (grant == nullptr) return error::Error::Plain("service: no capability grant");
  if (d.cfg == nullptr || d.spawner == nullptr) {
    return error::Error::Plain("service: the op dispatch is not configured");
  }
  // The grant's home must still be allowed by the configuration at dispatch time; that check's
  // error is passed on unchanged.
  if (auto allowed = d.cfg->CheckHomeAllowed(grant->HomeRoot); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The op must match an entry of the grant's op list exactly; a grant for list and stat refuses
  // "zip" here.
  if (std::find(grant->Ops.begin(), grant->Ops.end(), op) == grant->Ops.end()) {
    return error::Error::Plain("service: the capability grant for " + error::Quote(grant->Account) +
                               " does not permit op " + error::Quote(op));
  }
  // The identity is read from the local account files by the grant's account name; the request is
  // built only after that succeeds.
  auto id = ResolveIdentity(grant->Account, grant->HomeRoot);
  if (!id) return std::unexpected(std::move(id.error()));
  auto request = workerRequest(op, args);
  if (!request) return std::unexpected(std::move(request.error()));

  // Falls back to the process's default logger when the dispatch has none. Provisioning runs here,
  // in the daemon, before the spawn, because the worker already runs as the account.
  logging::Logger& log = d.log ? *d.log : *logging::Default();
  EnsureAccountCache(log, d.cache, op, grant, *id);
  EnsureAccountTrash(log, op, grant, *id);
  EnsureAccountUploads(log, op, grant, *id);

  // The job borrows in and out by pointer; they are RunOp's own parameters, so they outlive the
  // Run call.
  privdrop::Job job;
  job.Identity = *id;
  job.Workdir = grant->HomeRoot;
  job.Request = std::move(*request);
  job.PayloadIn = &in;
  job.PayloadOut = &out;
  auto outcome = d.spawner->Run(c, std::move(job));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  // The attribute list is built only when debug logging is on, and the operator is added only when
  // the grant names one.
  if (log.Enabled(logging::Level::Debug)) {
    std::vector<logging::Attr> attrs = {{"account", grant->Account},
                                        {"uid", id->UID},
                                        {"op", op},
                                        {"worker_pid", static_cast<long>(outcome->PID)}};
    if (!grant->Operator.empty()) attrs.push_back({"operator", grant->Operator});
    log.LogList(logging::Level::Debug, "worker completed", attrs.data(), attrs.size());
  }
  return std::move(outcome->Response);
}

error::Result<privdrop::Identity> ResolveIdentity(std::string_view name, std::string_view home,
                                                  std::string_view passwdPath,
                                                  std::string_view groupPath) {
  // A lookup failure is wrapped with the account name, so its cause stays in the error chain.
  auto user = etcdb::LookupUser(name, passwdPath);
  if (!user) {
    return std::move(user.error()).Wrap("service: no such account " + error::Quote(name));
  }
  uint32_t uid = 0;
  // The ids are text in the user entry; anything that does not parse as an unsigned 32-bit number
  // refuses the account.
  if (!etcdb::ParseUint32(user->UID, &uid)) {
    return error::Error::Plain("service: account " + error::Quote(name) +
                               " has an unparseable uid " + error::Quote(user->UID));
  }
  uint32_t gid = 0;
  if (!etcdb::ParseUint32(user->GID, &gid)) {
    return error::Error::Plain("service: account " + error::Quote(name) +
                               " has an unparseable gid " + error::Quote(user->GID));
  }
  // Group member lists are matched against the entry's own name, so an empty name could match
  // nothing.
  if (user->Name.empty()) {
    return error::Error::Plain("service: cannot read groups for " + error::Quote(name) +
                               ": the account has no name");
  }
  auto all = etcdb::ReadGroups(groupPath);
  if (!all) {
    return std::move(all.error()).Wrap("service: cannot read groups for " + error::Quote(name));
  }
  // The primary group first, then every group naming the account, in file order. A group line
  // for the primary gid adds nothing new.
  std::vector<std::string> texts = {user->GID};
  // Example: primary gid 100, group staff (gid 50) and group users (gid 100) both listing the
  // account: texts becomes "100","50", because the users line repeats the primary gid.
  for (const etcdb::Group& g : *all) {
    if (std::find(g.Members.begin(), g.Members.end(), user->Name) == g.Members.end()) continue;
    uint32_t parsed = 0;
    // A member group whose gid does not parse is not skipped here; it is kept and refused by the
    // loop below.
    if (etcdb::ParseUint32(g.GID, &parsed) && parsed == gid) continue;
    texts.push_back(g.GID);
  }
  std::vector<uint32_t> groups;
  groups.reserve(texts.size());
  // Every text is parsed again, the primary one included, so a zero primary gid or member gid
  // refuses the whole account.
  for (const std::string& t : texts) {
    uint32_t g = 0;
    if (!etcdb::ParseUint32(t, &g)) {
      return error::Error::Plain("service: account " + error::Quote(name) +
                                 " has an unparseable group " + error::Quote(t));
    }
    if (g == 0) return groupZero(name);
    groups.push_back(g);
  }
  // The home is copied into the identity, and privdrop's own Validate runs last.
  privdrop::Identity id{user->Name, uid, gid, std::move(groups), std::string(home)};
  if (auto v = privdrop::Validate(id); !v) return std::unexpected(std::move(v.error()));
  return id;
}

}  // namespace service
