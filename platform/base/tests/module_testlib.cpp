// Libraries the loader's tests load by name: a plain one, one whose import
// no library resolves, and one that needs a library that cannot be found.
#if defined(KTR_TESTMODULE_UNRESOLVED)
extern "C" int KtrTestModuleNowhere(int);
extern "C" __attribute__((visibility("default"))) int KtrTestModuleAnswer(int x) { return KtrTestModuleNowhere(x); }
#elif defined(KTR_TESTMODULE_NEEDS)
extern "C" int KtrTestModuleDependency(int);
extern "C" __attribute__((visibility("default"))) int KtrTestModuleAnswer(int x) { return KtrTestModuleDependency(x); }
#elif defined(KTR_TESTMODULE_DEPENDENCY)
extern "C" __attribute__((visibility("default"))) int KtrTestModuleDependency(int x) { return x; }
#else
extern "C" __attribute__((visibility("default"))) int KtrTestModuleAnswer(int x) { return x * 2 + 1; }
#endif
