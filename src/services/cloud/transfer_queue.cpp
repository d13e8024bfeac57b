#include "services/cloud/transfer_queue.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "core/cancel_scope.h"

namespace pixtrove {
namespace {

struct Ticket {
  std::string key;
  std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
  bool running = false;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable turn;
  std::list<Ticket> tickets;  // waiting ones in arrival order, running ones anywhere
  std::size_t running = 0;
};

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

// The first waiting ticket, when a slot is free.
bool first_waiting_may_start(const Queue& q, const std::list<Ticket>::iterator& mine) {
  if (q.running >= kTransfersAtOnce) return false;
  for (auto it = q.tickets.begin(); it != q.tickets.end(); ++it) {
    if (!it->running) return it == mine;
  }
  return false;
}

}  // namespace

void run_transfer(const std::string& key, const std::function<void()>& job) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  auto mine = q.tickets.insert(q.tickets.end(), Ticket{key});
  q.turn.wait(lock, [&] { return mine->flag->cancelled() || first_waiting_may_start(q, mine); });
  const bool takes_slot = !mine->flag->cancelled();
  mine->running = true;
  if (takes_slot) ++q.running;
  const std::shared_ptr<CancelFlag> flag = mine->flag;
  lock.unlock();
  // A waiter behind a cancelled one may now be first.
  q.turn.notify_all();
  // The slot goes back however the job ends.
  struct Release {
    Queue& q;
    std::list<Ticket>::iterator mine;
    bool takes_slot;
    ~Release() {
      {
        std::lock_guard lock(q.mutex);
        if (takes_slot) --q.running;
        q.tickets.erase(mine);
      }
      q.turn.notify_all();
    }
  } release{q, mine, takes_slot};
  const CancelScope scope(flag);
  job();
}

std::size_t cancel_transfers(const std::string& key) {
  Queue& q = queue();
  std::size_t count = 0;
  {
    std::lock_guard lock(q.mutex);
    for (Ticket& ticket : q.tickets) {
      if (ticket.key != key) continue;
      ticket.flag->cancel();
      ++count;
    }
  }
  q.turn.notify_all();
  return count;
}

}  // namespace pixtrove
