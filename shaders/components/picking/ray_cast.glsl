// One ray against the scene's top level; the closest triangle hit
// gives the position and the entity (instance j of the top level is entity j),
// clipped and transparent surfaces included.
#ifndef QEL_RAY_CAST_GLSL
#define QEL_RAY_CAST_GLSL

RayCastResult cast_ray(accelerationStructureEXT rtas, vec3 origin, vec3 direction, float tMin, float tMax) {
    RayCastResult result;
    result.position = vec3(0.0);
    result.instance = kRayCastMiss;
    if (!(tMax > tMin) || dot(direction, direction) <= 0.0) return result;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, rtas, gl_RayFlagsNoneEXT, 0xFF, origin, max(tMin, 0.0), direction, tMax);
    // Instances with clipped or transparent materials are not opaque; picks
    // see their whole surface, holes included, as before.
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) == gl_RayQueryCandidateIntersectionTriangleEXT)
            rayQueryConfirmIntersectionEXT(query);
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        result.position = origin + direction * rayQueryGetIntersectionTEXT(query, true);
        result.instance = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
    }
    return result;
}

#endif
