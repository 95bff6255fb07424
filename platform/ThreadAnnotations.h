#pragma once

// Clang's thread-safety annotations: which lock guards a member, which lock
// a function needs or takes. Clang checks them with -Wthread-safety (the
// thread-safety preset, scripts/thread-safety.sh, builds with it and fails on
// any finding); for other compilers they expand to nothing. A project that
// defines a macro of the same name keeps its own.
#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#ifndef CAPABILITY
#define CAPABILITY(name) QEL_THREAD_ANNOTATION(capability(name))
#endif
// A type whose objects hold a lock for their lifetime.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#endif
// The member is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(lock) QEL_THREAD_ANNOTATION(guarded_by(lock))
#endif
// The caller holds the lock.
#ifndef REQUIRES
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// The function takes the lock and returns holding it.
#ifndef ACQUIRE
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
// The function releases the lock, which the caller held.
#ifndef RELEASE
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
// The caller does not hold the lock, which the function takes.
#ifndef EXCLUDES
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// The lock's own code, which the analysis cannot follow: it takes or
// releases the lock by other means than a call to an annotated function.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
