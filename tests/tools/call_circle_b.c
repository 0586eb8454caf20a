/* The other half of the circle. */
int call_circle_a(int n);

int call_circle_b(int n) { return n > 0 ? call_circle_a(n - 1) : 1; }
