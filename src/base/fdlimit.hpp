#pragma once
// The limit on open descriptors. A desktop session's soft limit is often 1,024, which local
// connections to the program's listeners could use up; the program raises its own soft limit to
// the hard one at start, and every child it starts gets the soft limit the program started with
// (programs written for the usual limit may use select(), which breaks on descriptors past 1,023).
//
// raise() and restore() run on the main thread at start and before the program replaces itself;
// for_children() and soft() may be called from any thread.

#include <sys/resource.h>

#include <optional>

namespace korvo::fdlimit {

// Raises the soft limit to the hard one and remembers the soft limit it had. Nothing changes
// when it equals the hard one already or the system refuses; calling it again changes nothing.
void raise();

// The limit a child gets: the soft limit from before raise() with the current hard limit, or
// nothing when the limit was not raised (children then share the program's).
std::optional<rlimit> for_children();

// Gives this process its original soft limit back, before it executes another program in its
// place; children get the program's own limit from then on.
void restore();

// The current soft limit.
rlim_t soft();

}  // namespace korvo::fdlimit
