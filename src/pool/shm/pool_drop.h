// The pool's side of dropping the package: gives back this process's
// references on both chains (floor 0) under the pool lock, so that in the
// process that created the pool the pool ceases to exist. Traces what fails.
#pragma once

void DropPoolReferences();
