// The benchmarks link no test library: build the shared speech generator into this binary.
#include "../../tests/support/SpeechAudio.cpp"  // NOLINT(bugprone-suspicious-include): one copy of the speech cache
