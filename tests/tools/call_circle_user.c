/* Uses the circle without being part of it. */
int call_circle_a(int n);

int call_circle_user(void) { return call_circle_a(3); }
