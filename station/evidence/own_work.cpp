// Own work: the station compares what its looks saw for one connection with
// what they saw for the other connections of its run, and notes on the
// evidence line when a student's server looks like someone else's.

#include "evidence.h"

bool own_work_blocks_suggestion()
{
    return false;
}
