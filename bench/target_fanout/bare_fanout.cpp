// What target fan-out is measured against: THREADS threads, each one
// target's lane, each making COUNT POSTs of a small JSON notification to
// URL/<thread> over one reused libcurl handle, with one durable SQLite
// commit (WAL, synchronous=FULL) per answer, as the queue records each
// item's outcome.
//
//   bench_target_fanout_bare URL COUNT THREADS DATABASE
//
// Prints {"requests": N, "seconds": S}; exit 1 when a request or a commit
// fails.
#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one thread per lane, each with its own SQLite connection and libcurl handle, and alternates
// a POST with a committed row update. The main thread creates and fills the table before the clock
// starts, then joins the lanes before it reads the shared failure flag. Reply bodies are dropped,
// but the callback must still report the full byte count, since libcurl treats a smaller one as a
// write error and fails the transfer.
std::size_t Discard(char* /*data*/, std::size_t size, std::size_t count,
                    void* /*user*/) {
  return size * count;
}

sqlite3* OpenDatabase(char const* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return nullptr;
  // WAL still admits one writer at a time, so lanes that commit together wait up to 30 seconds for
  // the lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 30000);
  // The WAL mode stays with the database file, but synchronous belongs to the connection, so each
  // lane has to set it again.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
               nullptr, nullptr);
  return db;
}

// Stops at the first failed request or update and returns false; the handles are released on that
// path too.
bool Lane(std::string const& url, int lane, int count, char const* path) {
  sqlite3* db = OpenDatabase(path);
  if (db == nullptr) return false;
  sqlite3_stmt* update = nullptr;
  // No transaction is opened around this statement, so each step commits by itself, which gives
  // one commit per answer.
  sqlite3_prepare_v2(db,
                     "UPDATE items SET status = 'sent', attempts = 1,"
                     " last_reply = ? WHERE id = ?",
                     -1, &update, nullptr);
  CURL* curl = curl_easy_init();
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty value makes libcurl leave the header out, so no POST waits for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  std::string const target = url + "/" + std::to_string(lane);
  bool ok = curl != nullptr && update != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    std::string const body =
        "{\"event\":\"Custom\",\"severity\":\"notice\",\"title\":\"Benchmark "
        "notification " +
        std::to_string(i) +
        "\",\"message\":\"A notification body of a few words.\\n\","
        "\"fields\":{},\"hostname\":\"bench\",\"time\":"
        "\"2026-12-25T00:00:00Z\",\"id\":\"" +
        std::to_string(i) + "\"}";
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // libcurl keeps only the pointer, so body must live until the transfer ends and be set anew
    // for each request.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    long status = 0;
    // The status is read only after a completed transfer. Integer division accepts 200 to 299: 204
    // / 100 is 2, while 302 / 100 is 3 and ends the lane.
    ok = curl_easy_perform(curl) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status / 100 == 2;
    std::string const reply = std::to_string(status) + " ok";
    // A statement that has been stepped must be reset before new values can be bound.
    sqlite3_reset(update);
    sqlite3_bind_text(update, 1, reply.c_str(), -1, SQLITE_TRANSIENT);
    // Gives each lane its own block of ids: with COUNT 1000, lane 2 and i 5 update row 2005. The
    // cast comes first so that the product is computed in 64 bits.
    sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(lane) * count + i);
    ok = ok && sqlite3_step(update) == SQLITE_DONE;
  }
  curl_slist_free_all(headers);
  if (curl != nullptr) curl_easy_cleanup(curl);
  // The statement goes before the connection, because sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(update);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL COUNT THREADS DATABASE\n", argv[0]);
    return 2;
  }
  std::string const url = argv[1];
  int const count = std::atoi(argv[2]);
  int const threads = std::atoi(argv[3]);
  char const* path = argv[4];
  // Done before any lane starts, so that no thread triggers the global setup itself.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  sqlite3* db = OpenDatabase(path);
  // CREATE TABLE fails if items already exists, so each run needs a fresh database. The recursion
  // fills ids 0 to 99999, which covers the lanes' updates while COUNT times THREADS is at most
  // 100000.
  if (db == nullptr ||
      sqlite3_exec(db,
                   "CREATE TABLE items(id INTEGER PRIMARY KEY, status TEXT,"
                   " attempts INTEGER, last_reply TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1"
                   " FROM n WHERE i + 1 < 100000) INSERT INTO items(id,"
                   " status, attempts) SELECT i, 'queued', 0 FROM n;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot create %s\n", path);
    return 1;
  }
  sqlite3_close(db);
  std::atomic<bool> failed{false};
  auto const start = std::chrono::steady_clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < threads; ++lane) {
    // lane is captured by value because the loop changes it while threads start; the other
    // captures outlive the threads, which are joined below.
    lanes.emplace_back([&, lane] {
      if (!Lane(url, lane, count, path)) failed = true;
    });
  }
  for (std::thread& lane : lanes) lane.join();
  double const seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (failed) {
    std::fprintf(stderr, "a request or a commit failed\n");
    return 1;
  }
  std::printf("{\"requests\": %d, \"seconds\": %.4f}\n", count * threads,
              seconds);
  return 0;
}
