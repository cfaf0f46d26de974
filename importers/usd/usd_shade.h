#pragma once
// Shading queries on a composed stage: material bindings with ancestor
// inheritance and binding strength, surface shaders of a material, and the
// attributes that produce a shader input's value through node graphs.
#include <string>
#include <vector>

#include "importers/usd/usd_stage.h"

namespace qel::usd {

// The Material bound to a prim (or a GeomSubset) for all purposes, by a
// "material:binding:collection:NAME" whose collection holds the prim or a
// direct "material:binding", on it or an ancestor; empty when none is.
std::string compute_bound_material(const Stage& stage, const std::string& primPath);

// The shader behind the material's "outputs:surface" (context "") or
// "outputs:<context>:surface", followed through node graphs; empty when none.
std::string compute_surface_source(const Stage& stage, const std::string& materialPath, const std::string& context);

std::string shader_id(const Stage& stage, const std::string& shaderPath);  // "info:id"
std::string source_asset_sub_identifier(const Stage& stage, const std::string& shaderPath, const std::string& sourceType);

struct PropertyRef {
    std::string prim;
    std::string name;
    bool is_output() const { return name.rfind("outputs:", 0) == 0; }
};
// Where an input's value comes from: shader outputs it is connected to
// (through node graphs and interface inputs), or the attribute holding its
// value. Empty when it has neither.
std::vector<PropertyRef> value_producing_attributes(const Stage& stage, const std::string& primPath,
                                                    const std::string& name);

}  // namespace qel::usd
