#ifndef CORE_ORVLOCKGUARD_H
#define CORE_ORVLOCKGUARD_H

#include <pthread.h>

// Holds a module's mutex for the rest of a scope, so that no early return
// leaves it locked.
class CLockGuard
{
public:
    explicit CLockGuard(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~CLockGuard() { pthread_mutex_unlock(m_mutex); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

#endif
