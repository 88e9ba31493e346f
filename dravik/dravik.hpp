#pragma once
// The whole framework: include this in components.
#include "dravik/assets.hpp"
#include "dravik/base.hpp"
#include "dravik/channels.hpp"
#include "dravik/clock.hpp"
#include "dravik/document.hpp"
#include "dravik/edit_writer.hpp"
#include "dravik/events.hpp"
#include "dravik/mutations.hpp"
#include "dravik/node.hpp"
#include "dravik/reactive.hpp"
#include "dravik/runtime.hpp"
#include "dravik/task.hpp"
