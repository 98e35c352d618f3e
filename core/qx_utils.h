#pragma once
// All shared byte, text, time, path, host-lookup and counter helpers at once.
#include "core/archive_time.h"
#include "core/byte_string.h"
#include "core/host_lookup.h"
#include "core/ip_text.h"
#include "core/log/message_dump.h"
#include "core/number_text.h"
#include "core/performance_counter.h"
#include "core/program_paths.h"
#include "core/text_file.h"
#include "core/text_utils.h"
