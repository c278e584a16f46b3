#pragma once
// Long reads of the library (every hit of a common word, counts over every
// clip) run in slices. A caller holding the connection's lock may lend it
// for one call (LentLock, on its stack); between two slices the read then
// lets the threads waiting for the lock through and takes it back, so a
// refresh's writes wait one slice, not the whole read. What the read kept
// from before holds only while the library's marks are unchanged: it checks
// them after every pause. Without a lent lock (tests, callers inside a
// transaction) the read never lets go. One thread: the lender's.

#include "clips/db/clips_state.h"
#include "clips/db/connection.h"

namespace clips::db {

class LentLock {
public:
    explicit LentLock(ClipsState::Db::Guard& guard);
    ~LentLock();
    LentLock(const LentLock&) = delete;
    LentLock& operator=(const LentLock&) = delete;

private:
    ClipsState::Db::Guard* m_previous;
};

// Between two slices of a read on `conn`: when this thread lent the lock
// over `conn`, no transaction is open and another thread waits, gives the
// lock up until that thread has taken it (bounded) and takes it back.
// Returns whether the lock was given up. No statement of the reader may be
// stepping across the call.
bool let_waiters_through(Connection& conn);

}  // namespace clips::db
