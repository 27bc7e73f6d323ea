// A unit class's properties as one table. Each row says where a property
// lives, how big its value is, whether hosts may set it, whether it can be
// read before the unit is ready, and which members measure, read and write
// it. The info, get and set calls of the class all read the same row, so a
// property is added, resized or made writable in one place.
#pragma once

#include <cstddef>

#include "platform/AudioUnit.h"

// Where a property lives.
enum class PropertyPlace : unsigned char {
  Global,        // the global scope
  AnyScope,      // every scope the unit has
  InputElement,  // an input element that exists
  IOElement,     // an input or output element that exists
};

// The data a set takes, against the row's size.
enum class PropertySetSize : unsigned char { Exact, AtLeast, Any };

template <class Unit>
struct PropertyRow {
  // May change the size and writability the row gives, or refuse the call.
  using Measure = OSStatus (Unit::*)(AudioUnitScope, AudioUnitElement, UInt32& size, Boolean& writable);
  // outData holds the size the info call answered.
  using Get = OSStatus (Unit::*)(AudioUnitScope, AudioUnitElement, void* outData);
  // inData holds inDataSize bytes, which setSize has accepted.
  using Set = OSStatus (Unit::*)(AudioUnitScope, AudioUnitElement, const void* inData, UInt32 inDataSize);

  AudioUnitPropertyID id;
  PropertyPlace place;
  UInt32 size;            // the value's size; a measure may tell another
  bool writable;          // as the info call announces it; a measure may tell otherwise
  bool needsInitialised;  // read only once the unit is ready (kAudioUnitErr_Uninitialized before)
  PropertySetSize setSize;
  Measure measure;  // null: size and writable as they stand
  Get get;
  Set set;  // null: read-only here; a set goes on to the base class
};

// The row of id, or null.
template <class Unit, std::size_t N>
const PropertyRow<Unit>* FindPropertyRow(const PropertyRow<Unit> (&rows)[N], AudioUnitPropertyID id) {
  for (const PropertyRow<Unit>& row : rows)
    if (row.id == id) return &row;
  return nullptr;
}

// The size and writability of a row's value (its place already checked).
template <class Unit>
OSStatus PropertyRowInfo(Unit& unit, const PropertyRow<Unit>& row, AudioUnitScope scope, AudioUnitElement element,
                         UInt32& outDataSize, Boolean& outWritable) {
  outDataSize = row.size;
  outWritable = row.writable;
  return row.measure ? (unit.*row.measure)(scope, element, outDataSize, outWritable) : noErr;
}

// Whether a set's data has a size the row takes.
template <class Unit>
bool PropertySetSizeFits(const PropertyRow<Unit>& row, UInt32 inDataSize) {
  switch (row.setSize) {
    case PropertySetSize::Exact: return inDataSize == row.size;
    case PropertySetSize::AtLeast: return inDataSize >= row.size;
    case PropertySetSize::Any: return true;
  }
  return false;
}
