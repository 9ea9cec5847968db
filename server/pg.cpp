/*
 * Wraps libpq: parameters are passed as text, or null pointers for SQL NULL, to PQexecParams;
 * results live in PgResult, whose shared_ptr calls PQclear; and check turns each failed status
 * into an Error carrying its SQLSTATE. PgPool hands out connections as leases whose deleter gives
 * them back through release; Acquire and release share open_ and idle_ under mu_, and freed_ wakes
 * a waiting caller. Transaction brackets a body with BEGIN and COMMIT, rolling back when either
 * fails.
 */
#include "server/pg.h"

#include <charconv>
#include <cstdlib>

namespace kiv::server {
namespace {

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool IsPgError(const Error& e, const char* sqlState) {
  const PgError* p = e.Find<PgError>();
  return p != nullptr && p->SQLState == sqlState;
}

PgParam PgInt(int64_t v) { return std::to_string(v); }

PgParam PgReal(std::optional<double> v) {
  if (!v) return std::nullopt;
  char buf[64];
  // 64 bytes hold any double's shortest form; a missing value becomes SQL NULL.
  auto end = std::to_chars(buf, buf + sizeof buf, *v).ptr;  // shortest text that reads back exact
  return std::string(buf, end);
}

PgParam PgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

int64_t PgResult::Affected() const {
  const char* n = PQcmdTuples(r_.get());
  // Commands without a row count give empty text, read as 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string PgResult::Text(int row, int col) const {
  return std::string(PQgetvalue(r_.get(), row, col),
                     static_cast<size_t>(PQgetlength(r_.get(), row, col)));
}

std::optional<std::string> PgResult::OptText(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return Text(row, col);
}

int64_t PgResult::Int(int row, int col) const {
  // Text that is not a number, or a NULL's empty text, reads as 0.
  return std::strtoll(PQgetvalue(r_.get(), row, col), nullptr, 10);
}

std::optional<double> PgResult::OptReal(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return std::strtod(PQgetvalue(r_.get(), row, col), nullptr);
}

Result<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (c == nullptr) return Fail("connecting to PostgreSQL: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    // A failed connection still has to be freed.
    PQfinish(c);
    return Fail("connecting to PostgreSQL: " + msg);
  }
  // Notices ("relation already exists, skipping") are not worth the server's output.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConn>(new PgConn(c));
}

PgConn::~PgConn() { PQfinish(c_); }

Result<PgResult> PgConn::Exec(const char* sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // A missing value is a null pointer, which libpq sends as NULL; the pointers stay valid because
  // params outlives the call.
  for (const PgParam& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* r = PQexecParams(c_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  // Wrapped before the check so the result is cleared on every path.
  PgResult res(r);
  if (auto st = check(res); !st) return Fail(st.error());
  return res;
}

Status PgConn::check(const PgResult& res) {
  PGresult* r = res.r_.get();
  // No result at all means libpq could not run the statement; the connection's message says why.
  if (r == nullptr) return Fail("PostgreSQL: " + trimmed(PQerrorMessage(c_)));
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
  // Without a SQLSTATE the payload holds empty text.
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return Fail(Error::WithPayload("PostgreSQL: " + trimmed(PQresultErrorMessage(r)),
                                 PgError{state ? state : ""}));
}

Status PgConn::ExecScript(const char* sql) {
  PgResult res(PQexec(c_, sql));
  return check(res);
}

Status PgConn::Transaction(const std::function<Status()>& body, const char* begin) {
  if (auto st = Exec(begin); !st) return Fail(st.error());
  auto st = body();
  if (!st) {
    (void)Exec("ROLLBACK");
    return st;
  }
  if (auto done = Exec("COMMIT"); !done) {
    (void)Exec("ROLLBACK");
    return Fail(done.error());
  }
  return {};
}

void PgConn::EndTransaction() {
  // Any status other than idle, such as an open or failed transaction, is rolled back.
  if (PQtransactionStatus(c_) != PQTRANS_IDLE) (void)Exec("ROLLBACK");
}

Result<PgPool::Lease> PgPool::Acquire() {
  std::unique_ptr<PgConn> conn;
  {
    std::unique_lock lock(mu_);
    // open_ counts every live connection, idle ones included: with a limit of 2 and both leased, a
    // third caller waits here until release notifies.
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // The slot is reserved under the lock, but the connect below runs outside it, so a slow
      // connect does not block the pool.
      ++open_;
    }
  }
  // A broken idle connection is dropped and its slot reused for a fresh connect.
  if (conn && !conn->Healthy()) conn.reset();
  if (!conn) {
    auto made = PgConn::Connect(url_);
    if (!made) {
      std::lock_guard lock(mu_);
      // A failed connect gives its slot back and wakes one waiter, which may try again.
      --open_;
      freed_.notify_one();
      return Fail(made.error());
    }
    conn = std::move(*made);
  }
  return Lease(conn.release(), [this](PgConn* c) { release(c); });
}

void PgPool::release(PgConn* c) {
  std::unique_ptr<PgConn> conn(c);
  // Rolled back before the health check, so an idle connection never holds an open transaction.
  conn->EndTransaction();
  std::lock_guard lock(mu_);
  if (conn->Healthy()) {
    idle_.push_back(std::move(conn));
  } else {
    // An unhealthy connection frees its slot and is closed when conn goes out of scope, after the
    // lock is released.
    --open_;
  }
  freed_.notify_one();
}

}  // namespace kiv::server
