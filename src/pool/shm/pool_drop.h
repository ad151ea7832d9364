// The pool's side of dropping the package: ends this process's hold on the
// pool under the pool lock. The pool goes when this was its last holder;
// otherwise it stays with the others. Traces what fails.
#pragma once

void DropPoolReferences();
