// The services of the monitor that the job flow calls and that are not built
// yet, in one place. Each answers as a monitor without the service would:
// it does nothing, and it never reports work as done that it did not do (a
// caller that needs the work gets a failure and the job is held). The part
// that builds a service replaces its declaration here by its own module's.
// The kind engine's job steps that no engine has built yet are the answers of
// the KindEngine base class (kind.h), defined in first_forms.cpp as well.
#pragma once
#include "mon-lib/monitor.h"
// The services built since, whose callers still reach them through here.
#include "mon-lib/chgprt.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"

