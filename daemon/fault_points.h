// Points in the daemon where the fault-injection tests end it at once
// (SIGKILL), as a power cut or the kernel's OOM killer would, or hold it
// (SIGSTOP) while they change the disk under it. Only test builds have them:
// FENLOWD_KILL_AT names the point ("after-intent", ...).
#pragma once

#ifdef FENLOW_FAULT_POINTS
void fault_point(const char *name);
#else
inline void fault_point(const char *) {}
#endif
