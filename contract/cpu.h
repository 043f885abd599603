// The processor's layouts as pelcor's capture and analysis read them: the
// registers of a signal context and of ptrace's register set, the kernel's
// signal frame, the ELF machine of a core. One header per architecture; the
// crash library itself stays free of them.
#ifndef OSTREL_CONTRACT_CPU_H
#define OSTREL_CONTRACT_CPU_H

#if defined(__x86_64__)
#include "contract/cpu_x86_64.h"
#else
#error "pelcor's capture and analysis are not ported to this architecture: add a contract/cpu_<arch>.h"
#endif

#endif
