// The documents the body-taking commands send, as the platform reads them: their
// members and one complete sample each. The man pages show them, and the samples
// are installed with the documentation (the build runs `quoll __examples DIR`).
// Placeholders in the samples (task_xxx, PRO_xxx, ESKxxx, BJXxxx, V0000xx) are
// the ids a user fills in, as in the help examples.
#pragma once

#include "cli/command.hpp"

namespace quoll::commands::shared::bodies {

cli::BodyDoc TaskCreate();
cli::BodyDoc TaskEdit();
cli::BodyDoc TaskCopy();
cli::BodyDoc TaskNote();
cli::BodyDoc TaskTag();
cli::BodyDoc TaskParams();
cli::BodyDoc ProjectCreate();
cli::BodyDoc ProjectEdit();

}  // namespace quoll::commands::shared::bodies
