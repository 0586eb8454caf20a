/* One half of a call circle for the layers.calls_fixture test. */
int call_circle_b(int n);

int call_circle_a(int n) { return n > 0 ? call_circle_b(n - 1) : 0; }
