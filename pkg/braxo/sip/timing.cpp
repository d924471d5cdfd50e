#include "pkg/braxo/sip/timing.hpp"

namespace braxo::sip {

void SetTimers(base::Duration t1, base::Duration t2, base::Duration t4, base::Duration timerA, base::Duration timerB,
               base::Duration timerD) {
  T1 = t1;
  T2 = t2;
  T4 = t4;
  Timer_A = timerA;
  Timer_B = timerB;
  Timer_D = timerD;
  Timer_E = t1;
  Timer_F = 64 * t1;
  Timer_G = t1;
  Timer_H = 64 * t1;
  Timer_I = t4;
  Timer_J = 64 * t1;
  Timer_K = t4;
  Timer_L = 64 * t1;
  Timer_M = 64 * t1;
}

void SetDefaultTimers() {
  SetTimers(500ms, 4s, 5s, 500ms, 32s, 32s);
  Timer_1xx = 200ms;
}

void ScaleTimersForTest(int64_t num, int64_t den) {
  auto s = [&](base::Duration d) { return base::Duration(d.count() * num / den); };
  SetTimers(s(500ms), s(4s), s(5s), s(500ms), s(32s), s(32s));
  Timer_1xx = s(200ms);
}

}  // namespace braxo::sip
