// What a client pays to reach HalvorinFocuser.dll through COM, with no focuser
// attached: a vtable call, IDispatch by name and by DISPID, a late-bound call
// as a script host makes it, a failing member, the DLL's size and imports,
// and memory and handles over many create and call cycles. It measures and
// prints; it checks nothing.
//
//   com_bench [--min-ms N] [--runs N] [--cycles N]
//
// The class must be registered (bench/win32/run-wine does it).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "focuser_idl.h"

namespace {

// main raises minMs and both counts to at least 1, so Measure has at least one sample to take a
// median from and each batch runs at least one cycle.
struct Options {
  double minMs = 25.0;  // wall time of one timed run
  int runs = 7;         // timed runs per row; the median is reported
  int cycles = 10000;   // create/release and failing-call cycles per batch
};

// Performance-counter ticks per nanosecond. Run sets it before the first timing because every
// elapsed time is divided by it. A 10 MHz counter gives 0.01, so 250 ticks come out as 25000 ns.
double g_ticksPerNs = 0.0;

LONGLONG Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// The cast matches %lX, which wants an unsigned long where HRESULT is signed. "0x" and eight
// digits take 10 characters plus the terminator, so the 16-byte buffer holds any code.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::string HrName(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "S_OK";
    case DISP_E_EXCEPTION:
      return "DISP_E_EXCEPTION";
    case DISP_E_UNKNOWNNAME:
      return "DISP_E_UNKNOWNNAME";
    case DISP_E_MEMBERNOTFOUND:
      return "DISP_E_MEMBERNOTFOUND";
    default:
      return Hex(hr);
  }
}

// Characters outside ASCII turn into '?', one for each UTF-16 unit, so a surrogate pair prints as
// two. A null BSTR, which COM also uses for an empty string, shows as "(null)".
std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (; *text != 0; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

struct Row {
  std::string name;
  double ns = 0.0;  // median per call
  double lowNs = 0.0;
  double highNs = 0.0;
  long long iterations = 0;  // per run
  std::string result;        // what the last call answered
};

// Runs body(n) (which makes n calls) until one run lasts minMs, then times
// opts.runs runs of that many calls and keeps their median.
template <typename Body>
Row Measure(const Options& opts, const std::string& name, Body body) {
  // Finds the call count by trial, starting at one call. At 100 ns a call and a 25 ms target the
  // tries go 1, 16, 256, 4096, 65536; the last takes about 6.6 ms, so the scale is 30 / 6.55 = 4.6
  // and the next try makes about 300000 calls, or 30 ms.
  long long n = 1;
  for (;;) {
    const LONGLONG start = Now();
    body(n);
    const double ms = static_cast<double>(Now() - start) / g_ticksPerNs / 1e6;
    // The cap of 2^40 ends the search for a body too quick for the clock to register. It is tested
    // before n is raised, and one step multiplies by at most 16, so n stays below 2^44 and cannot
    // overflow.
    if (ms >= opts.minMs || n >= (1LL << 40)) break;
    // Aim a little past the target so the next try usually is the last.
    const double scale = ms > 0.0 ? opts.minMs * 1.2 / ms : 16.0;
    // The floor of 2 makes sure n grows even when a try just missed the target. The ceiling of 16
    // limits how far one short, noisy timing can overshoot.
    n = static_cast<long long>(static_cast<double>(n) * std::min(std::max(scale, 2.0), 16.0));
  }
  std::vector<double> perCall;
  // The timed runs all use the n found above, so their per-call figures compare directly. The
  // trial runs are not among the samples, but they have already warmed up the path being measured.
  for (int r = 0; r < opts.runs; ++r) {
    const LONGLONG start = Now();
    body(n);
    perCall.push_back(static_cast<double>(Now() - start) / g_ticksPerNs / static_cast<double>(n));
  }
  std::sort(perCall.begin(), perCall.end());
  Row row;
  row.name = name;
  // With 7 runs this is index 3, the true middle. With an even number it is the upper of the two
  // middle samples: index 2 of 4.
  row.ns = perCall[perCall.size() / 2];
  row.lowNs = perCall.front();
  row.highNs = perCall.back();
  row.iterations = n;
  return row;
}

// One property read through the virtual table, made over and over; the row's
// result is the last call's HRESULT (and the value, if asked for).
template <typename T, typename Getter>
Row MeasureGetter(const Options& opts, const std::string& name, Getter get, bool showValue) {
  T v{};
  HRESULT last = S_OK;
  Row r = Measure(opts, name, [&](long long n) {
    // The loop sits inside the body handed to Measure, so the two clock reads around a run are
    // spread over all n calls.
    for (long long i = 0; i < n; ++i) last = get(&v);
  });
  r.result = HrName(last);
  // A VARIANT_BOOL is a short and would print as -1 for true; the callers ask for the value only
  // with a LONG getter.
  if (showValue) r.result += " " + std::to_string(v);
  return r;
}

// vtableNs is the divisor of the "x vtable" column. Run passes the median of its first row, so
// that row reads 1.0, and a 250 ns call against a 10 ns base reads 25.0.
void PrintRows(const std::vector<Row>& rows, double vtableNs) {
  std::printf("%-58s %12s %10s %10s %10s %11s  %s\n", "call", "ns/call", "x vtable", "min ns",
              "max ns", "calls/run", "last result");
  for (const Row& r : rows) {
    std::printf("%-58s %12.1f %10.1f %10.1f %10.1f %11lld  %s\n", r.name.c_str(), r.ns,
                r.ns / vtableNs, r.lowNs, r.highNs, r.iterations, r.result.c_str());
  }
}

// One snapshot of the process, filled by ReadCounters. A figure whose query fails stays at its
// zero default.
struct Counters {
  double workingSetKiB = 0.0;
  double pagefileKiB = 0.0;
  DWORD handles = 0;  // GetProcessHandleCount
  bool handlesKnown = false;
  DWORD handleCensus = 0;  // handle values that GetHandleInformation accepts
  double heapKiB = 0.0;    // busy blocks of every heap of the process
  unsigned long heapBlocks = 0;
};

// GetProcessHandleCount may answer 0 where it is not kept (Wine): count the
// handle values the process can use instead. Handles are multiples of 4.
DWORD HandleCensus() {
  DWORD count = 0;
  // Tries 4, 8, ... up to 0xFFFC, which is 16383 candidates. Handles with larger values are not
  // counted, so the figure is meant for comparing snapshots.
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    // The call fails for a value that is not an open handle, so its success is the test; the flags
    // it returns are not used.
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// Expects a fresh Counters: heapBlocks is added to, while heapKiB is overwritten at the end.
void HeapCensus(Counters* c) {
  HANDLE heaps[64];
  const DWORD n = GetProcessHeaps(64, heaps);
  unsigned long long bytes = 0;
  // GetProcessHeaps returns how many heaps the process has, which may be more than the array
  // holds, so the loop is bounded by both numbers.
  for (DWORD i = 0; i < n && i < 64; ++i) {
    // The lock keeps other threads from changing the heap during the walk. A heap that cannot be
    // locked is left out of the totals.
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry;
    // HeapWalk uses the entry as its cursor: a null lpData starts at the first block, and each
    // call moves on from what the previous one left there. It must be zeroed again for each heap.
    std::memset(&entry, 0, sizeof entry);
    while (HeapWalk(heaps[i], &entry)) {
      // The walk also reports free blocks, regions and uncommitted ranges; only allocated blocks
      // count here.
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
        bytes += entry.cbData;
        ++c->heapBlocks;
      }
    }
    HeapUnlock(heaps[i]);
  }
  c->heapKiB = static_cast<double>(bytes) / 1024.0;
}

Counters ReadCounters() {
  Counters c;
  PROCESS_MEMORY_COUNTERS pmc;
  std::memset(&pmc, 0, sizeof pmc);
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    c.workingSetKiB = static_cast<double>(pmc.WorkingSetSize) / 1024.0;
    c.pagefileKiB = static_cast<double>(pmc.PagefileUsage) / 1024.0;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) {
    c.handles = handles;
    // Set when the call succeeds, even if the count it gives is 0. HandlesText therefore prints
    // "n/a" for a failed call and "0" for a zero answer.
    c.handlesKnown = true;
  }
  c.handleCensus = HandleCensus();
  HeapCensus(&c);
  return c;
}

std::string HandlesText(const Counters& c) {
  return c.handlesKnown ? std::to_string(c.handles) : std::string("n/a");
}

// Frees what a failing Invoke left in its exception record.
void ClearException(EXCEPINFO* e) {
  // SysFreeString accepts null, so a record that the call filled partly or not at all can be
  // passed in as long as it was zeroed first.
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  // Callers reuse the record in a loop. Without this, a later call that leaves the fields alone
  // would have the same strings freed twice.
  std::memset(e, 0, sizeof *e);
}

// The DLL as loaded in this process: its path, size on disk and the
// libraries its import directory names.
// The module is found by the address of the object's vtable: the loader
// may know it by its short name.
void PrintModule(const void* inside) {
  HMODULE module = nullptr;
  // With FROM_ADDRESS the second argument is taken as an address inside the module, not as a name.
  // UNCHANGED_REFCOUNT means no reference is added, so no FreeLibrary is owed.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(inside), &module)) {
    std::printf("module: no module holds the object's vtable\n");
    return;
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  WIN32_FILE_ATTRIBUTE_DATA data;
  unsigned long long size = 0;
  if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    // Windows splits the size into two 32-bit halves. The high one is widened before the shift, so
    // a high part of 1 and a low part of 0 give 4294967296. If the attributes cannot be read, the
    // size stays 0.
    size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  // A module handle is the address where the image is mapped. The headers are read from memory
  // there, and the directory, name and thunk offsets below are all relative to this base.
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  std::printf("module: %s\n", Narrow(path).c_str());
  std::printf("  size on disk: %llu bytes; image in memory: %lu bytes\n", size,
              static_cast<unsigned long>(nt->OptionalHeader.SizeOfImage));
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::printf("  imports:");
  if (dir.VirtualAddress != 0) {
    // The import directory carries no count; a descriptor whose Name is 0 ends it.
    for (const auto* d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
      // Count the functions taken from this library by its lookup table.
      const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
      int functions = 0;
      // The thunk list ends at a zero entry too. Functions imported by ordinal have a nonzero
      // entry and are counted like named ones. IMAGE_THUNK_DATA has this program's pointer size,
      // which fits because an in-process DLL has the same bitness.
      for (const auto* t = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
           t->u1.AddressOfData != 0; ++t) {
        ++functions;
      }
      std::printf(" %s(%d)", reinterpret_cast<const char*>(base + d->Name), functions);
    }
  }
  std::printf("\n");
}

int Run(const Options& opts) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_ticksPerNs = static_cast<double>(frequency.QuadPart) / 1e9;

  std::printf("com_bench: HalvorinFocuser.dll through COM, single-threaded apartment, no link\n");
  std::printf(
      "  timer: QueryPerformanceCounter at %lld Hz; each row is the median of %d runs"
      " of at least %.0f ms\n\n",
      static_cast<long long>(frequency.QuadPart), opts.runs, opts.minMs);

  // Puts this thread in a single-threaded apartment. S_FALSE, for an apartment already
  // initialized, passes as success, and each return after this point is paired with
  // CoUninitialize.
  const HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) {
    std::printf("CoInitialize failed: %s\n", Hex(init).c_str());
    return 1;
  }
  CLSID clsid = {};
  HRESULT hr = CLSIDFromProgID(L"Halvorin.Focuser", &clsid);
  if (FAILED(hr)) {
    std::printf("CLSIDFromProgID(\"Halvorin.Focuser\"): %s; register the DLL first\n",
                Hex(hr).c_str());
    CoUninitialize();
    return 1;
  }
  // Taken before any focuser object exists but after COM is initialized, so what COM itself
  // allocated at start-up is already in the baseline. It is printed much later, at the top of the
  // memory table.
  const Counters atStart = ReadCounters();
  IFocuser* focuser = nullptr;
  // The first one loads the DLL: what a client waits for once per process.
  const LONGLONG firstStart = Now();
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                        reinterpret_cast<void**>(&focuser));
  const double firstMs = static_cast<double>(Now() - firstStart) / g_ticksPerNs / 1e6;
  if (FAILED(hr) || focuser == nullptr) {
    std::printf("CoCreateInstance(Halvorin.Focuser): %s\n", Hex(hr).c_str());
    CoUninitialize();
    return 1;
  }
  // No AddRef is made: this pointer borrows the reference held by focuser and must not be released
  // separately.
  IDispatch* dispatch = focuser;  // the dual interface is its own IDispatch

  // A COM object begins with its vtable pointer, so reading one pointer from the object gives an
  // address inside the module that implements it.
  PrintModule(*reinterpret_cast<void**>(focuser));
  std::printf("first CoCreateInstance (loads the DLL): %.2f ms\n", firstMs);
  std::printf("\n");

  // Once each, untimed: what the calls answer and the first-call costs
  // (type library load, name cache).
  {
    VARIANT_BOOL absolute = VARIANT_FALSE;
    LONG maxStep = 0;
    VARIANT_BOOL tcAvailable = VARIANT_FALSE;
    focuser->get_Absolute(&absolute);
    focuser->get_MaxStep(&maxStep);
    focuser->get_TempCompAvailable(&tcAvailable);
    LPOLESTR name = const_cast<LPOLESTR>(L"Position");
    DISPID id = 0;
    const LONGLONG start = Now();
    const HRESULT first = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id);
    const double firstUs = static_cast<double>(Now() - start) / g_ticksPerNs / 1e3;
    // The two VARIANT_BOOL values print as integers, so true appears as -1.
    std::printf("values: Absolute %d, MaxStep %ld, TempCompAvailable %d\n", absolute,
                static_cast<long>(maxStep), tcAvailable);
    std::printf("first GetIDsOfNames (loads the type information): %.1f us, %s, DISPID %ld\n",
                firstUs, HrName(first).c_str(), static_cast<long>(id));
    LONG position = 0;
    // Clears any error object an earlier call left on this thread, so that what GetErrorInfo finds
    // below comes from get_Position.
    SetErrorInfo(0, nullptr);
    const HRESULT failed = focuser->get_Position(&position);
    IErrorInfo* info = nullptr;
    std::string description = "(no error object)";
    std::string source;
    // GetErrorInfo answers S_FALSE, a success code, when there is no error object, hence the
    // comparison with S_OK. It hands its reference to the caller and clears the thread's slot, so
    // info must be released here.
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
      BSTR text = nullptr;
      if (SUCCEEDED(info->GetDescription(&text))) description = Narrow(text);
      SysFreeString(text);
      // Reset after the free, because the SysFreeString below runs even if GetSource fails and
      // would otherwise free the description again.
      text = nullptr;
      if (SUCCEEDED(info->GetSource(&text))) source = Narrow(text);
      SysFreeString(text);
      info->Release();
    }
    std::printf(
        "failing member: get_Position without a link gives %s, error object \"%s\" from %s\n\n",
        HrName(failed).c_str(), description.c_str(), source.c_str());
  }

  // Rows print in the order they are added. The first must stay the plain vtable read, since its
  // median is the base of the ratio column.
  std::vector<Row> rows;

  // 1. Through the virtual table.
  rows.push_back(MeasureGetter<VARIANT_BOOL>(
      opts, "vtable get_Absolute", [&](VARIANT_BOOL* v) { return focuser->get_Absolute(v); },
      false));
  rows.push_back(MeasureGetter<VARIANT_BOOL>(
      opts, "vtable get_TempCompAvailable",
      [&](VARIANT_BOOL* v) { return focuser->get_TempCompAvailable(v); }, false));
  rows.push_back(MeasureGetter<LONG>(
      opts, "vtable get_MaxStep (reads the settings)",
      [&](LONG* v) { return focuser->get_MaxStep(v); }, true));

  // 2. Names to DISPIDs.
  struct NameCase {
    const char* label;
    const wchar_t* name;
  };
  const NameCase names[] = {
      {"GetIDsOfNames \"Absolute\" (cached, exact case)", L"Absolute"},
      {"GetIDsOfNames \"StepSize\" (cached, searched last)", L"StepSize"},
      {"GetIDsOfNames \"absolute\" (other case, type info)", L"absolute"},
      {"GetIDsOfNames \"NoSuchMember\" (unknown)", L"NoSuchMember"},
  };
  for (const NameCase& c : names) {
    LPOLESTR name = const_cast<LPOLESTR>(c.name);
    DISPID id = 0;
    HRESULT last = S_OK;
    Row r = Measure(opts, c.label, [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        last = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id);
      }
    });
    // The DISPID is added only on success; for the unknown name the row shows just the error.
    r.result = HrName(last) + (SUCCEEDED(last) ? " " + std::to_string(id) : std::string());
    rows.push_back(r);
  }

  // 3. Invoke by DISPID, and 4. the late-bound call of a script host.
  DISPPARAMS noArgs = {nullptr, nullptr, 0, 0};
  struct InvokeCase {
    const char* label;
    DISPID id;
  };
  // The DISPIDs are literals here and in the Invoke calls for Position below. They have to follow
  // the interface definition if its numbering changes.
  const InvokeCase invokes[] = {
      {"Invoke DISPID 10 (Absolute) propget", 10},
      {"Invoke DISPID 3 (MaxStep) propget", 3},
  };
  for (const InvokeCase& c : invokes) {
    VARIANT result;
    VariantInit(&result);
    HRESULT last = S_OK;
    Row r = Measure(opts, c.label, [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        last = dispatch->Invoke(c.id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &noArgs, &result,
                                nullptr, nullptr);
        // Clearing is part of the timed loop because a client has to release each result; it also
        // leaves the VARIANT empty for the next call.
        VariantClear(&result);
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }
  const NameCase lateBound[] = {
      {"GetIDsOfNames+Invoke \"Absolute\" (cached name)", L"Absolute"},
      {"GetIDsOfNames+Invoke \"absolute\" (other case)", L"absolute"},
      {"GetIDsOfNames+Invoke \"MaxStep\" (cached name)", L"MaxStep"},
  };
  for (const NameCase& c : lateBound) {
    LPOLESTR name = const_cast<LPOLESTR>(c.name);
    VARIANT result;
    VariantInit(&result);
    HRESULT last = S_OK;
    // The name is looked up again on every pass, so a row covers a caller that keeps no DISPID
    // between calls. Compared with the plain Invoke rows it shows what the lookup adds.
    Row r = Measure(opts, c.label, [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        DISPID id = DISPID_UNKNOWN;
        last = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id);
        // If the lookup fails, Invoke is skipped and last keeps the lookup's error for the row.
        if (SUCCEEDED(last)) {
          last = dispatch->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &noArgs, &result,
                                  nullptr, nullptr);
        }
        VariantClear(&result);
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }

  // 5. A failing member: Position without a link.
  rows.push_back(MeasureGetter<LONG>(
      opts, "vtable get_Position failing (error object left)",
      [&](LONG* v) { return focuser->get_Position(v); }, false));
  {
    LONG v = 0;
    HRESULT last = S_OK;
    std::string description;
    // Makes the same failing read as the row before and also collects the error object, so the
    // difference between the two is the cost of fetching the description.
    Row r =
        Measure(opts, "vtable get_Position failing + GetErrorInfo/description", [&](long long n) {
          for (long long i = 0; i < n; ++i) {
            last = focuser->get_Position(&v);
            IErrorInfo* info = nullptr;
            if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
              BSTR text = nullptr;
              info->GetDescription(&text);
              // Converting the text on every pass would add to the time measured. Measure calls
              // this body several times, so the text kept is from the first pass of the last run.
              if (i == 0) description = Narrow(text);
              SysFreeString(text);
              info->Release();
            }
          }
        });
    r.result = HrName(last) + " \"" + description + "\"";
    rows.push_back(r);
  }
  {
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception;
    std::memset(&exception, 0, sizeof exception);
    HRESULT last = S_OK;
    std::string description;
    Row r = Measure(opts, "Invoke DISPID 6 (Position) failing, EXCEPINFO", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        UINT argError = 0;
        last = dispatch->Invoke(6, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &noArgs, &result,
                                &exception, &argError);
        // The text has to be copied before ClearException frees it.
        if (i == 0) description = Narrow(exception.bstrDescription);
        ClearException(&exception);
        VariantClear(&result);
      }
    });
    r.result = HrName(last) + " \"" + description + "\"";
    rows.push_back(r);
  }
  {
    VARIANT result;
    VariantInit(&result);
    LPOLESTR name = const_cast<LPOLESTR>(L"Position");
    EXCEPINFO exception;
    std::memset(&exception, 0, sizeof exception);
    HRESULT last = S_OK;
    Row r = Measure(opts, "GetIDsOfNames+Invoke \"Position\" failing", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        DISPID id = DISPID_UNKNOWN;
        UINT argError = 0;
        last = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id);
        if (SUCCEEDED(last)) {
          last = dispatch->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &noArgs, &result,
                                  &exception, &argError);
        }
        // Also runs when the lookup failed; the record is then still zeroed and there is nothing
        // to free.
        ClearException(&exception);
        VariantClear(&result);
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }

  // Creating objects, as a compiled client and as CreateObject does it.
  {
    HRESULT last = S_OK;
    // The focuser created at the start is still held during these runs, so the DLL stays loaded
    // and the row shows creation without the load cost.
    Row r = Measure(opts, "CoCreateInstance + Release", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        IFocuser* f = nullptr;
        last = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                                reinterpret_cast<void**>(&f));
        if (f != nullptr) f->Release();
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }
  {
    HRESULT last = S_OK;
    Row r = Measure(opts, "CLSIDFromProgID + CoCreateInstance + Release", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        CLSID id = {};
        IDispatch* d = nullptr;
        last = CLSIDFromProgID(L"Halvorin.Focuser", &id);
        if (SUCCEEDED(last)) {
          // Asks for IDispatch, the interface a late-bound client starts from, where the row above
          // asks for IFocuser directly.
          last = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&d));
        }
        if (d != nullptr) d->Release();
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }

  // The platform alone, for what the rows above spend outside the driver:
  // the settings read that MaxStep makes, and the error object of a failure.
  {
    LONG read = 0;
    Row r = Measure(opts, "platform: settings key open + 4 values + close", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        HKEY key = nullptr;
        // Opens the key for reading and writing, or creates it if it is absent. On failure there
        // is no key to query or close, so the pass is skipped.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
          continue;
        }
        for (const char* value : {"COM", "Probe", "Model", "Profile"}) {
          char buffer[64];
          // The query overwrites count with the size of the data, so it must be set to the buffer
          // size again for each value.
          DWORD count = sizeof buffer;
          // read holds the status code, not the data. The row's "last value" is the status for the
          // fourth name: 0 when it was read, 2 when no such value exists.
          read = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                  &count);
        }
        RegCloseKey(key);
      }
    });
    r.result = "last value: " + std::to_string(read);
    rows.push_back(r);
  }
  {
    HRESULT last = S_OK;
    Row r = Measure(opts, "platform: ProgIDFromCLSID + CoTaskMemFree", [&](long long n) {
      for (long long i = 0; i < n; ++i) {
        LPOLESTR progId = nullptr;
        last = ProgIDFromCLSID(clsid, &progId);
        CoTaskMemFree(progId);
      }
    });
    r.result = HrName(last);
    rows.push_back(r);
  }
  {
    HRESULT last = S_OK;
    Row r =
        Measure(opts, "platform: CreateErrorInfo ... SetErrorInfo (no ProgID)", [&](long long n) {
          for (long long i = 0; i < n; ++i) {
            ICreateErrorInfo* create = nullptr;
            last = CreateErrorInfo(&create);
            if (FAILED(last)) continue;
            create->SetGUID(IID_IFocuser);
            create->SetSource(const_cast<LPOLESTR>(L"Halvorin.Focuser.1"));
            create->SetDescription(const_cast<LPOLESTR>(L"Link fail"));
            IErrorInfo* info = nullptr;
            if (SUCCEEDED(
                    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
              // SetErrorInfo takes its own reference, so both local ones are released below. The
              // object lives on as the thread's current error until the next pass replaces it.
              last = SetErrorInfo(0, info);
              info->Release();
            }
            create->Release();
          }
        });
    r.result = HrName(last);
    rows.push_back(r);
  }
  // Drops the error object left by the last pass, so it is not counted in the memory batches.
  SetErrorInfo(0, nullptr);

  PrintRows(rows, rows.front().ns);

  // 7. Memory and handles over batches of cycles. The second batch shows
  // whether anything grows with the number of cycles.
  std::printf(
      "\nmemory and handles, %d cycles a batch, each batch run twice (KiB; heap: busy "
      "blocks of all heaps; handles: GetProcessHandleCount; census: handle values "
      "GetHandleInformation accepts)\n",
      opts.cycles);
  std::printf("%-44s %9s %10s %10s %10s %8s %8s %8s\n", "cycles", "batch", "work set", "pagefile",
              "heap KiB", "blocks", "handles", "census");
  // run is a plain function pointer, so the lambdas below cannot capture anything. The object and
  // class id come in as arguments, and each lambda builds its own DISPPARAMS and result.
  struct Cycle {
    const char* label;
    void (*run)(IFocuser*, const CLSID&);
  };
  const Cycle cycles[] = {
      {"CoCreateInstance + Release",
       [](IFocuser*, const CLSID& id) {
         IFocuser* f = nullptr;
         CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                          reinterpret_cast<void**>(&f));
         if (f != nullptr) f->Release();
       }},
      {"vtable get_Position failing",
       [](IFocuser* f, const CLSID&) {
         LONG v = 0;
         f->get_Position(&v);
       }},
      {"Invoke Position failing, EXCEPINFO freed",
       [](IFocuser* f, const CLSID&) {
         DISPPARAMS none = {nullptr, nullptr, 0, 0};
         VARIANT result;
         VariantInit(&result);
         EXCEPINFO e;
         std::memset(&e, 0, sizeof e);
         UINT argError = 0;
         f->Invoke(6, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, &e, &argError);
         ClearException(&e);
         VariantClear(&result);
       }},
      {"GetIDsOfNames \"absolute\" + Invoke",
       [](IFocuser* f, const CLSID&) {
         LPOLESTR name = const_cast<LPOLESTR>(L"absolute");
         DISPID id = DISPID_UNKNOWN;
         DISPPARAMS none = {nullptr, nullptr, 0, 0};
         VARIANT result;
         VariantInit(&result);
         if (SUCCEEDED(f->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id))) {
           f->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
         }
         VariantClear(&result);
       }},
  };
  const auto printCounters = [](const char* label, const char* batch, const Counters& c) {
    std::printf("%-44s %9s %10.0f %10.0f %10.1f %8lu %8s %8lu\n", label, batch, c.workingSetKiB,
                c.pagefileKiB, c.heapKiB, c.heapBlocks, HandlesText(c).c_str(),
                static_cast<unsigned long>(c.handleCensus));
  };
  printCounters("(before the first object)", "-", atStart);
  for (const Cycle& c : cycles) {
    // Read again for each kind of cycle, so whatever the earlier kinds left behind is already in
    // its starting point.
    const Counters before = ReadCounters();
    printCounters(c.label, "before", before);
    Counters after[2];
    for (Counters& a : after) {
      for (int i = 0; i < opts.cycles; ++i) c.run(focuser, clsid);
      a = ReadCounters();
    }
    printCounters("", "after 1", after[0]);
    printCounters("", "after 2", after[1]);
    // Takes a pointer to a member so that one lambda serves all three counts. The casts come
    // before the subtraction because the counts are unsigned: going from 120 to 118 gives -2
    // instead of wrapping round.
    const auto growth = [&](auto field) {
      return static_cast<long long>(after[1].*field) - static_cast<long long>(after[0].*field);
    };
    // The first batch also pays for one-time allocations, so growth is taken between the two
    // batches. A 32-byte block lost in each of 10000 cycles would show as +10000 blocks and +312.5
    // KiB.
    std::printf("%-44s %9s %+10.0f %+10.0f %+10.1f %+8lld %+8lld %+8lld\n", "", "2nd - 1st",
                after[1].workingSetKiB - after[0].workingSetKiB,
                after[1].pagefileKiB - after[0].pagefileKiB, after[1].heapKiB - after[0].heapKiB,
                growth(&Counters::heapBlocks), growth(&Counters::handles),
                growth(&Counters::handleCensus));
  }

  dispatch = nullptr;
  // The last reference must go before CoUninitialize, which shuts COM down on this thread and may
  // unload the DLL.
  focuser->Release();
  CoUninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that comes last without its number matches none of the branches and ends in the
    // usage text with status 2.
    const bool hasValue = i + 1 < argc;
    if (arg == "--min-ms" && hasValue) {
      // atof gives 0 for text that is not a number, and the floor raises it to 1, so "--min-ms
      // abc" runs with a 1 ms target. The two counts behave the same way.
      opts.minMs = std::max(1.0, std::atof(argv[++i]));
    } else if (arg == "--runs" && hasValue) {
      opts.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cycles" && hasValue) {
      opts.cycles = std::max(1, std::atoi(argv[++i]));
    } else {
      std::printf("usage: com_bench [--min-ms N] [--runs N] [--cycles N]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const int status = Run(opts);
  std::fflush(stdout);
  return status;
}
