#pragma once
// Nothing: lwIP runs without an operating-system layer here.
