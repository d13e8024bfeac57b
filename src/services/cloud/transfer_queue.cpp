/*
 * Runs jobs through a fixed number of slots. A new transfer that finds a free slot takes it under
 * the lock and launches a thread; otherwise its record joins the waiting line. A thread that ends
 * a job gives its slot back and takes the oldest waiting record in one locked step. The one mutex
 * guards both lists, while jobs and refusals are called outside it, so they may themselves start
 * or cancel transfers.
 */
#include "services/cloud/transfer_queue.h"

#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cancel_scope.h"
#include "core/logging.h"
#include "core/runtime.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove::transfers";

struct Record {
  std::string key;
  TransferJob job;
  TransferRefused refused;
  // Shared with the Slot, so cancel_transfers still reaches a job whose record has moved to its
  // thread.
  std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
};

struct Slot {
  std::string key;
  std::shared_ptr<CancelFlag> flag;
};

struct Queue {
  std::mutex mutex;
  std::deque<Record> waiting;  // in arrival order
  // A list, because each transfer thread keeps an iterator to its own slot while others are added
  // and erased.
  std::list<Slot> running;     // at most kTransfersAtOnce
};

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

AppError no_thread_error() {
  return AppError::other("The transfer could not start: the app has no thread free for it; try again in a moment");
}

void run_in_scope(const Record& record) {
  const CancelScope scope(record.flag);
  // An exception ends here; escaping, it would skip the erase in run_slot and the slot would stay
  // taken.
  try {
    record.job();
  } catch (const std::exception& e) {
    log::error(kTarget, "transfer of {} failed: {}", record.key, e.what());
  } catch (...) {
    log::error(kTarget, "transfer of {} failed with an unknown exception", record.key);
  }
}

// Takes the next waiting record into a free slot. Lock held.
std::optional<std::pair<Record, std::list<Slot>::iterator>> take_next(Queue& q) {
  if (q.waiting.empty() || q.running.size() >= kTransfersAtOnce) return std::nullopt;
  Record next = std::move(q.waiting.front());
  q.waiting.pop_front();
  auto slot = q.running.insert(q.running.end(), Slot{next.key, next.flag});
  return std::make_pair(std::move(next), slot);
}

void launch(Record record, std::list<Slot>::iterator slot);

// Runs the slot's transfer, then the ones waiting after it, on this one thread.
void run_slot(Record record, std::list<Slot>::iterator slot) {
  Queue& q = queue();
  for (;;) {
    run_in_scope(record);
    record = Record{};  // the job's captures go before the next one starts
    // Held across erase and take_next: in a gap between them start_transfer could see the free
    // slot and overtake older records. With 3 running and 2 waiting, this step ends at 3 and 1.
    std::lock_guard lock(q.mutex);
    q.running.erase(slot);
    auto next = take_next(q);
    if (!next) return;
    record = std::move(next->first);
    slot = next->second;
  }
}

// A slot whose thread cannot be made is given back and its record refused; the next
// waiting one is tried, so nothing is left waiting with no slot running.
void launch(Record record, std::list<Slot>::iterator slot) {
  Queue& q = queue();
  for (;;) {
    // Shared ownership keeps the record, and its refusal, within reach when spawn_waiting returns
    // false.
    auto shared = std::make_shared<Record>(std::move(record));
    if (runtime::spawn_waiting([shared, slot] { run_slot(std::move(*shared), slot); })) return;
    const TransferRefused refused = std::move(shared->refused);
    std::optional<std::pair<Record, std::list<Slot>::iterator>> next;
    {
      std::lock_guard lock(q.mutex);
      q.running.erase(slot);
      next = take_next(q);
    }
    if (refused) refused(no_thread_error());
    if (!next) return;
    record = std::move(next->first);
    slot = next->second;
  }
}

}  // namespace

void start_transfer(const std::string& key, TransferJob job, TransferRefused refused) {
  Queue& q = queue();
  Record record{key, std::move(job), std::move(refused)};
  std::unique_lock lock(q.mutex);
  // A free slot means nothing is waiting, since slots are refilled under the lock that frees them.
  if (q.running.size() < kTransfersAtOnce) {
    auto slot = q.running.insert(q.running.end(), Slot{key, record.flag});
    // launch locks the same non-recursive mutex when no thread can be had. The slot is already
    // counted, so other callers cannot exceed the limit meanwhile.
    lock.unlock();
    launch(std::move(record), slot);
    return;
  }
  if (q.waiting.size() >= kTransfersWaiting) {
    lock.unlock();
    log::warn(kTarget, "transfer of {} refused: {} are already waiting", key, kTransfersWaiting);
    if (record.refused) {
      record.refused(AppError::other("Too many transfers are waiting (" + std::to_string(kTransfersWaiting) +
                                     "); try again when some have finished"));
    }
    return;
  }
  q.waiting.push_back(std::move(record));
}

std::size_t cancel_transfers(const std::string& key) {
  Queue& q = queue();
  std::vector<Record> dropped;
  std::size_t count = 0;
  {
    std::lock_guard lock(q.mutex);
    for (Slot& slot : q.running) {
      if (slot.key != key) continue;
      // Only raises the flag; the slot stays counted until its own thread gives it back.
      slot.flag->cancel();
      ++count;
    }
    for (auto it = q.waiting.begin(); it != q.waiting.end();) {
      if (it->key != key) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = q.waiting.erase(it);
      ++count;
    }
  }
  // Each dropped one ends by its own road, failing at its first request.
  for (Record& record : dropped) {
    // Raised before the job starts, so its scope is cancelled from the first step. These jobs take
    // no slot and can run beside a full set of running ones.
    record.flag->cancel();
    auto shared = std::make_shared<Record>(std::move(record));
    if (runtime::spawn_waiting([shared] { run_in_scope(*shared); })) continue;
    if (shared->refused) shared->refused(AppError::other("The transfer was cancelled"));
  }
  return count;
}

TransferCounts transfer_counts() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return {q.running.size(), q.waiting.size()};
}

}  // namespace pixtrove
