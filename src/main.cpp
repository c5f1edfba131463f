#include "app.h"

int main() { qd::run_app(); }
