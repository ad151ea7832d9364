// Every OS/2 service the library calls, by its OS/2 name. Each is implemented
// by one unit of this folder; the promise each keeps is written beside its
// declaration. All return OS/2 codes (os2.h) and never throw.
#pragma once

#include "platform/os2.h"



// ---- Process and thread information ------------------------------------
// A thread information block with the fields the library reads.
struct TIB2 {
    ULONG tib2_ultid;     // small per-process thread number: 1 for the first thread
    ULONG tib2_ulpri;     // priority word: class in bits 8-15, level in bits 0-7
};
struct TIB {
    TIB2 *tib_ptib2;
};
struct PIB {
    ULONG pib_ulpid;      // the process id
};
typedef TIB *PTIB;
typedef PIB *PPIB;

// Fills *pptib and *pppib (either may be null) with blocks of the calling
// thread and process. The blocks belong to the thread and are valid until it
// ends; the priority word is read afresh at every call.
APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib);

// Sleeps msec milliseconds (0 yields); resumes after signals. Always NO_ERROR.
APIRET DosSleep(ULONG msec);

// Sets the priority of a thread (scope PRTYS_THREAD, id 0 = the caller) or of
// the calling process. Declared here, promised in platform/thread_priority.h.
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG id);

// ---- Queues (the trace channel's transport) ------------------------------
// Looks up the queue by name. Returns ERROR_QUE_NAME_NOT_EXIST (343) when no
// reader owns it; *ppid receives the owner's process id.
APIRET DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ name);
// Writes one element: request word, signed length (negative marks an alert;
// |cbData| bytes are read from pbData), priority.
APIRET DosWriteQueue(HQUEUE hq, ULONG ulRequest, ULONG cbData, PVOID pbData, ULONG ulPriority);
APIRET DosCloseQueue(HQUEUE hq);

// ---- Memory ----------------------------------------------------------------
// Private memory of the process.
APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag);
// Unnamed giveable (name null) or named shared memory (name "\SHAREMEM\...").
APIRET DosAllocSharedMem(PVOID *ppb, PCSZ name, ULONG cb, ULONG flag);
APIRET DosGiveSharedMem(PVOID pb, PID pid, ULONG flag);
APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ name, ULONG flag);
// Gives back one reference of any object above: private, giveable or named.
APIRET DosFreeMem(PVOID pb);

// ---- Named mutex semaphores ----------------------------------------------
APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG flAttr, BOOL32 fState);
APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);
// The owner's process and thread and its request count; all 0 when free.
APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, TID *ptid, ULONG *pulCount);

// ---- Files -------------------------------------------------------------------
struct FDATE {
    uint16_t day : 5;
    uint16_t month : 4;
    uint16_t year : 7;   // years since 1980
};
struct FTIME {
    uint16_t twosecs : 5;
    uint16_t minutes : 6;
    uint16_t hours : 5;
};
struct FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
};
struct EAOP2;
APIRET DosOpen(PCSZ name, PHFILE phf, ULONG *pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, EAOP2 *peaop2);
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf);
APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf);
APIRET DosClose(HFILE hf);

